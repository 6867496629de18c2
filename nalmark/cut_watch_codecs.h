// What the cut watch's codec-blind core (cut_watch.cc) and its file per
// codec (cut_watch_h264.cc, cut_watch_h265.cc) share, included by those
// three alone: a picture's status in each mode's cut as the stream's
// reference models tag it, the noting of a warning, the output-order
// pairing of fields, and each codec's part in finishing a picture.
#pragma once

#include <cstdint>

#include "cut_watch.h"

namespace nalmark {

// What a picture is in a mode's cut, kept in the stream model's tags: for
// mode m, bit 3m says it is kept, and the two bits above it its status.
enum picture_status : uint8_t { STATUS_INTACT, STATUS_RECOVERING, STATUS_BROKEN };

inline uint8_t tag_bits(int mode, bool kept, picture_status status) {
  return static_cast<uint8_t>((kept ? 1 : 0) << (3 * mode) | status << (3 * mode + 1));
}
inline bool tag_kept(uint8_t tag, int mode) { return (tag >> (3 * mode) & 1) != 0; }
inline picture_status tag_status(uint8_t tag, int mode) { return static_cast<picture_status>(tag >> (3 * mode + 1) & 3); }

// Notes one more picture (or pair) for a kind of warning in the mode's open
// cut; the first one makes the record.
cut_warning* note(kept_in_mode* m, cut_warning_kind kind, int mode, uint64_t access_unit);

// A field (H.265's field_seq_flag) is decoded: it waits, in order count
// order, for its place in output order, where it pairs.
void add_field(cut_watch* watch, const cut_watch::field_entry& field);

// Each codec's part in finishing the picture read (finish_picture), which
// calls them for each mode that keeps the picture, then once for all.

// H.264: a recovery point after a loss, in mode `mode`; an IDR picture ends
// the recovery. Returns whether the picture is one of the recovery's,
// incomplete (*status STATUS_RECOVERING) until the recovery frame in
// output order, and so not judged by its references; one that depends on
// a lost picture after the recovery point is judged by them instead.
bool follow_h264_recovery(cut_watch* watch, int mode, picture_status* status);

// H.264, as ffmpeg shows a cut: the stream's IDR pictures and recovery
// points, where a cut's decoder may start showing (once a picture, before
// the modes); whether the cut's decoder shows the picture read, kept with
// `status` in mode `mode`, and its place in that decoder's output
// (after the picture's other judges); the pictures ffmpeg withholds at the
// end of the stream (as the watch finishes).
void follow_h264_stream_start(cut_watch* watch);
void follow_h264_output(cut_watch* watch, int mode, picture_status status);
void finish_h264_output(cut_watch* watch, int mode);

// H.265: a RASL picture that the cut's decoder drops and the stream's does
// not, or the other way about, said as such. Returns whether it was one:
// it is not judged further.
bool judge_h265_rasl(cut_watch* watch, int mode);

// The picture, its first slice (segment) read, takes its place in the
// reference pictures of each mode's cut that decodes it, and of the
// stream with `tag` (tag_bits of each mode).
void hold_h264_picture_read(cut_watch* watch, uint8_t tag);
void hold_h265_picture_read(cut_watch* watch, uint8_t tag);

// H.265: the first access unit a cut's picture not judged yet for its
// output belongs to (UINT64_MAX for none): warnings from it on may still
// come. And at the stream's end, every picture is shown and judged.
uint64_t h265_output_pending(const cut_watch* watch);
void finish_h265_output(cut_watch* watch);

}  // namespace nalmark
