// nalmark's core: copies an H.264 or H.265 Annex B byte stream byte for
// byte and either puts switch markers in front of chosen access units
// (access/access_units.h says where they begin), or writes the access units
// of chosen ranges alone (keep.h), or takes every marker-shaped unit out
// (strip.h), or lists the access units (listing.h).
//
// A marker is 00 00 01 26 1C 01 CODE 80 (bytestream/switch_marker.h). It goes
// right after the last non-zero byte of the unit before the access unit,
// before that unit's trailing zeros, so its prefix is always 3 bytes; for
// access unit 0 it goes at the very start of the stream. While it marks, and
// while it keeps, nalmark follows what naltoggle will keep and warns of cuts
// that will not decode (cut_watch.h), with a hash of each VPS, SPS and PPS
// it hands on (content_hash.h).
//
// The stream goes through the shared streaming scanner; memory does not
// grow with the unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access_units.h"
#include "content_hash.h"
#include "cut_watch.h"
#include "keep.h"
#include "listing.h"
#include "mark_args.h"
#include "output_queue.h"
#include "range_fix.h"
#include "scanner.h"
#include "scout.h"
#include "strip.h"
#include "switch_marker.h"

namespace nalmark {

using annexb::byte_sink;
using annexb::byte_source;
using annexb::HELD_BYTES_MAX;
using annexb::MARKER_SIZE;

enum mark_mode {
  MODE_MARK,   // markers before the access units requested
  MODE_STRIP,  // marker-shaped units taken out
  MODE_LIST,   // a line per access unit on the listing, no output
  MODE_KEEP,   // the units of the access units in the ranges, no marker
};

// The one record of a run, declared fresh for it: its initialisers start
// it, mark_init sets up the rest (the queue, the reader or the strip, the
// cut watch), and mark_release releases it. The source, the sinks and the
// requests are borrowed.
struct mark_state {
  annexb::output_queue out;
  annexb::failure_record failure = {annexb::FAIL_NONE, 0};
  mark_mode mode = MODE_MARK;
  // Marker requests ordered by access unit; the ones before next_request
  // are written.
  const marker_request* requests = nullptr;
  size_t request_count = 0;
  size_t next_request = 0;

  // MODE_MARK, MODE_KEEP and MODE_LIST read access units; MODE_STRIP reads
  // units.
  annexb::access_unit_reader reader;
  strip_state strip;

  uint64_t access_units = 0;  // access units begun so far
  // With the codec forced (mark_force_codec): the first units' parameter
  // sets tell the other codec, so the stream is misread.
  bool codec_misnamed = false;
  cut_watch cuts;             // with MODE_MARK and requests, and with MODE_KEEP
  bool hashing_parameter_set = false;  // the unit being handed on is a parameter set, and cuts are watched
  content_hash parameter_set_content;  // its content so far
  keep_state keep;                     // with MODE_KEEP
  display_scout* scout = nullptr;      // with MODE_KEEP by frames: or time: (mark_keep_pictures), owned
  range_fixer fix;                     // with the scout: the fixes of a cut that is not exact

  // Told of each cut warning once it is settled, in stream order (nullptr:
  // none are told during the run); cuts.warnings before warnings_told were.
  void (*tell_warning)(void* ctx, const cut_warning& warning) = nullptr;
  void* tell_ctx = nullptr;
  size_t warnings_told = 0;

  // --list: the access unit being read, the lines waiting for the display
  // ranks, and counts for the totals.
  access_unit_record record = {};
  listing_window window;
  listing_totals totals = {};
};

bool mark_init(mark_state* ms, byte_source input, byte_sink output, byte_sink listing, mark_mode mode,
               const marker_request* requests, size_t request_count);

// Sets up MODE_KEEP's ranges, after mark_init; they are borrowed. Returns
// false when there is no memory for the parameter set copies.
bool mark_keep(mark_state* ms, const keep_range* ranges, size_t range_count);

// The same for ranges of display places or times (counted, KEEP_FRAMES or
// KEEP_TIME; rate, the user's for time:): a scout (scout.h) reads the input
// given to mark_init ahead of the run and decides each access unit, and the
// run reads the bytes through it. stop_input, given stop_ctx, wakes a read
// of that input that waits, for good, when the run ends (nullptr: its
// reads never wait). With own_input, a second reader of the same bytes
// from the same offset (a regular file's), the scout reads that, and the
// run its own input, as scout_read_own says. Returns false when there is
// no memory.
bool mark_keep_pictures(mark_state* ms, const keep_range* ranges, size_t range_count, keep_count counted,
                        picture_rate rate, void (*stop_input)(void* ctx), void* stop_ctx,
                        const annexb::byte_source* own_input = nullptr);
void mark_release(mark_state* ms);

// Copies (or lists) the whole stream. Returns false on a failure, recorded
// in ms->failure; what was queued is flushed either way when it can be,
// but nothing of an input refused at its start (empty, not a byte stream,
// another codec).
bool mark_stream(mark_state* ms);

// Reads the input as `codec` rather than as its first units look: before
// mark_stream. strip reads either codec alike.
void mark_force_codec(mark_state* ms, annexb::stream_codec codec);

// The scanner of the run, which knows what the input began like.
const annexb::annexb_scanner& mark_scanner(const mark_state& ms);

}  // namespace nalmark
