// What naltoggle keeps of a marked stream, in mode 0 and in mode 1, as the
// markers nalmark places decide, and which kept pictures will not decode,
// from the decoder's view of the cut.
//
// The reference pictures of a whole H.264 stream are followed as its
// encoder saw them (h264_references.h): a P or B picture may predict from
// what its final reference lists hold. The same model runs over the
// pictures each mode keeps, as the cut's decoder will see them, with the
// picture order counts that decoder will compute. A kept picture is intact
// when it is an IDR picture, or when every picture its lists hold in the
// original stream is kept, intact, and held by the cut's decoder in the
// same place of the same list. A recovery point makes the pictures from its
// recovery frame on intact, but for those that depend on a picture after
// it that is lost (a lost recovery frame ends the recovery, and what
// follows is judged by its references again, until the next recovery
// point).
//
// A cut is a run of dropped access units and what is kept after it, up to
// the next such run. Each kind of warning is said once per cut, at the
// first access unit it holds for, with a count of what it holds for:
//
// - a kept picture refers to a picture the cut drops (or one not held, or
//   one that does not decode), and so do the pictures that depend on it;
//   "may" when the lists hold other pictures the encoder may have used;
// - pictures after a recovery point are incomplete until its recovery
//   frame (the reference picture of that frame_num), in output order;
// - a kept picture's order count reads otherwise in the cut, and its
//   display order changes against the pictures kept before it (H.265: a
//   kept picture comes out after one that the stream shows after it, by
//   the output process of each decoder, cut_output.h);
// - one field of a pair is kept and the other dropped;
// - a kept picture needs a VPS (H.265), SPS or PPS that the cut's decoder
//   does not hold as the stream's did (content is compared, not where it
//   came from).
// - H.264, as ffmpeg shows a cut: pictures kept before an IDR picture or a
//   recovery point (or an I picture ffmpeg takes for one) do not come out,
//   however whole they are; after a recovery point, the pictures decoded
//   before the first whole one comes out are withheld when the end of the
//   stream flushes them.
//
// An H.265 picture's reference picture set names by order count every
// picture it may refer to (h265_references.h), so its references are
// judged from the set, in the stream and in the cut; a sub-layer
// non-reference picture that no kept set names may go unsaid. A cut that
// begins at a CRA picture, or puts one right after an end of sequence,
// makes decoders drop its RASL pictures: said with how many fewer come out,
// as are RASL pictures kept with no IRAP picture in front, which decoders
// drop too. A cut that drops the end of sequence in front of a CRA picture
// makes them show its RASL pictures, which the stream's decoders drop,
// and the pictures still waiting for output there, which the stream's
// decoders drop too (as they do at an IRAP picture with
// no_output_of_prior_pics_flag): said with how many more come out.
// The cut's RASL pictures of a CRA picture that decoders do not start
// afresh at refer to what the cut drops, and are said as such. Fields
// (field_seq_flag) pair in output order, which may be far from decode
// order.
//
// cut_watch.cc holds the codec-blind core (marks, modes, the warnings,
// field pairs, finishing); each codec's part sits in cut_watch_h264.cc
// and cut_watch_h265.cc, behind cut_watch_codecs.h. The codec is the
// reader's, given with the first access unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access_units.h"
#include "cut_output.h"
#include "h264_references.h"
#include "h264_syntax.h"
#include "h265_references.h"
#include "h265_syntax.h"
#include "switch_marker.h"

namespace nalmark {

enum cut_warning_kind {
  WARN_REFERENCE_LOST,
  WARN_RECOVERY_INCOMPLETE,
  WARN_ORDER_CHANGES,
  WARN_FIELD_PAIR_SPLIT,
  WARN_PARAMETERS_MISSING,
  WARN_RASL_SKIPPED,
  WARN_RASL_ORPHANED,
  WARN_RASL_SHOWN,
  WARN_NOT_SHOWN,
  WARN_WITHHELD_AT_END,
  CUT_WARNING_KINDS,
};

// The kinds of parameter set, by what refers to what: a picture to its
// PPS, the PPS to its SPS, an H.265 SPS to its VPS.
enum parameter_set_kind { PARAMETERS_VPS, PARAMETERS_SPS, PARAMETERS_PPS };

// Why a reference of a kept picture fails it.
enum reference_fault {
  FAULT_NONE,
  FAULT_RECOVERING,  // the reference is incomplete, after a recovery point
  FAULT_BROKEN,      // the reference is kept but does not decode
  FAULT_NOT_HELD,    // the reference is kept, but the cut's decoder holds another picture in its place
  FAULT_DROPPED,     // the cut drops the reference
};

// H.265: the pictures a cut keeps in front of the IRAP picture its decoder
// starts at (after the cut's start, or after an end of sequence it keeps
// behind an IRAP picture): none of them is a random access point.
struct leading_pictures {
  uint64_t count;   // 0: the IRAP picture is the first kept
  uint64_t first;   // the first and last of them
  uint64_t last;
  uint64_t broken;  // those of them that will not decode: dropped, or not intact
  bool operator==(const leading_pictures&) const = default;
};

// What the start a warning names instead is.
enum start_fix_kind : uint8_t { FIX_IDR, FIX_RECOVERY_POINT, FIX_IRAP };

constexpr uint64_t LOST_PICTURES_NAMED = 4;  // the pictures a lost reference warning names to drop
constexpr size_t DROPPED_RUNS_KEPT = 4;      // the runs of dropped access units a warning names to keep

// A run of access units that a cut drops, first to last.
struct dropped_run {
  uint64_t first;
  uint64_t last;
  bool operator==(const dropped_run&) const = default;
};

// The runs of access units a mode drops from some access unit on, in
// order: the first DROPPED_RUNS_KEPT of count.
struct dropped_runs {
  dropped_run runs[DROPPED_RUNS_KEPT];
  uint64_t count;
  uint64_t end;  // one past the last access unit dropped
  bool operator==(const dropped_runs&) const = default;
};

// One kind of warning in one cut of one mode.
struct cut_warning {
  cut_warning_kind kind;
  int mode;                // naltoggle's mode, 0 or 1, or -1 for both
  uint64_t access_unit;    // the first it holds for
  uint64_t other;          // the reference; the recovery frame; the pair's other field; the CRA picture
  uint64_t count;          // pictures (pairs of fields) it holds for in the cut
  uint64_t last;           // the last of them
  reference_fault fault;   // WARN_REFERENCE_LOST: of the first
  bool certain;            // WARN_REFERENCE_LOST: every entry of a list fails, not only some
  bool recovered;          // WARN_RECOVERY_INCOMPLETE: other is the recovery frame, reached
  int64_t poc_in_cut;      // WARN_ORDER_CHANGES: the first's count as the cut's decoder computes it
  int64_t poc;             // and as the stream's does
  bool reset_dropped;      // the stream's count follows a reset that the cut drops
  bool vps;                // WARN_PARAMETERS_MISSING: which ones the first needs
  bool sps;
  bool pps;
  bool after_eos;          // WARN_RASL_SKIPPED: the CRA picture follows an end of sequence, not the cut's start;
                           // WARN_RASL_SHOWN: the cut keeps the IRAP picture (other) where the stream's decoders drop them
  uint64_t rasl_shown;     // WARN_RASL_SHOWN: how many of them are RASL pictures (the rest waited for output)
  // WARN_ORDER_CHANGES, H.265: access_unit comes out after other in the
  // cut and before it in the stream; poc_unit (one of the two, or
  // UINT64_MAX) reads poc_in_cut for poc.
  bool output_order;
  uint64_t poc_unit;
  // WARN_REFERENCE_LOST: no other picture refers to any picture it holds
  // for (H.264 nal_ref_idc 0; H.265 sub-layer non-reference, RADL and RASL
  // pictures, which no later picture's order count follows either), so
  // dropping them leaves the rest as it is; the first LOST_PICTURES_NAMED
  // of them.
  bool droppable;
  uint64_t lost_named[LOST_PICTURES_NAMED];
  // WARN_NOT_SHOWN, WARN_WITHHELD_AT_END, and WARN_RECOVERY_INCOMPLETE of
  // a cut that kept no IDR picture before: fix_at is the start to take
  // instead, of fix_kind, when fix_known; for
  // WARN_RASL_SKIPPED and WARN_RASL_ORPHANED of a mode's first cut, the
  // IRAP picture before their CRA picture.
  bool fix_known;
  start_fix_kind fix_kind;
  uint64_t fix_at;
  // WARN_FIELD_PAIR_SPLIT: the pairs after the first (access_unit and
  // other), the field kept and the field dropped, the first named ones.
  uint64_t more_pairs[3][2];
  leading_pictures leading;  // WARN_RASL_SKIPPED: those kept in front of the CRA picture
  // The runs of access units the mode drops since the stream last decoded
  // afresh, as the warning began (WARN_REFERENCE_LOST: since the cut's
  // decoder was last whole, kept_in_mode::dropped_since_whole;
  // WARN_RECOVERY_INCOMPLETE: the same, once its recovery frame is
  // reached): kept as well, they make the cut's decoder see there what the
  // stream's saw.
  dropped_runs dropped;
  // WARN_REFERENCE_LOST: the cut keeps an IDR (H.265: or BLA) picture right
  // after its last, at fresh_after: dropping access_unit up to it as well
  // leaves the rest whole.
  bool fresh_follows;
  bool fresh_bla;
  uint64_t fresh_after;
  bool operator==(const cut_warning&) const = default;
};
constexpr size_t CUT_WARNINGS_KEPT = 64;
constexpr uint64_t FIELD_PAIRS_NAMED = 4;  // the split pairs a warning names

// A marker that changes nothing in either mode: an on marker while copying
// is on, an off marker while it is off.
struct idle_marker {
  uint64_t access_unit;
  uint8_t code;
  bool copying;  // whether copying was on there, in mode 0
  bool latched;  // whether copying was latched on there in mode 1 (then copying may differ)
};
constexpr size_t IDLE_MARKERS_NAMED = 8;

constexpr int ORDER_WINDOW = 16;  // kept pictures a display order is checked against: a DPB's worth

// H.264: a kept picture's place in display order, in the stream and in the cut:
// its order count, in the stream after the resets (IDR pictures and MMCO
// 5; H.265: IRAP pictures with NoRaslOutputFlag 1) before it. (The window holds the pictures since the cut's last reset, so
// in the cut the count alone places them.)
struct order_pair {
  uint64_t resets;
  int64_t poc;
  int64_t poc_in_cut;
};

// What naltoggle keeps in one of its modes, and what the decoder of that
// cut holds. The initialisers are a stream's start but for the reference
// models, which start_cut_watch starts, and the gate's mode.
struct kept_in_mode {
  annexb::gate_state gate;
  bool kept = true;           // the access unit being read
  bool previous_kept = true;  // the one before it
  bool cut_open = false;      // a run of dropped access units began; its cut's warnings are gathered
  annexb::h264_reference_model references;
  annexb::h264_poc_state poc = annexb::start_h264_poc();
  // Parameter sets the cut's decoder holds, as content hashes (0: none).
  uint64_t vps_held[annexb::H265_MAX_VPS] = {};
  uint64_t sps_held[annexb::H264_MAX_SPS] = {};
  uint64_t pps_held[annexb::H264_MAX_PPS] = {};
  order_pair order[ORDER_WINDOW];  // the kept pictures since the last order count reset, the last ORDER_WINDOW
  int order_count = 0;
  // A recovery point met after a loss, until its recovery frame.
  bool recovering = false;
  bool recovered = false;  // the last recovery frame was reached: pictures of its recovery are intact
  uint64_t recovery_point = 0;
  uint32_t recovery_frame_num = 0;
  uint32_t recovery_point_frame_num = 0;  // the recovery point's own
  // The incomplete pictures of the open cut's recovery warning, the last
  // ORDER_WINDOW, by order count in the cut: those shown after the
  // recovery frame are whole, and leave the count when it comes.
  struct recovering_picture {
    uint64_t access_unit;
    int64_t poc;
  };
  recovering_picture recovering_recent[ORDER_WINDOW];
  int recovering_recent_count = 0;  // all of them
  // After the recovery frame: pictures decoded later but shown before it
  // are incomplete too (ffmpeg shows none of them), until a reference
  // picture shown after it.
  bool withholding = false;
  int64_t recovery_frame_poc = 0;
  uint64_t recovery_frame = 0;
  // The picture being read.
  reference_fault fault = FAULT_NONE;
  uint64_t fault_reference = 0;
  bool fault_certain = false;
  // While recovering: a reference that comes after the recovery point
  // fails the picture (dropped or broken), and which one. A picture lost
  // inside the recovery leaves those that depend on it wrong, as ffmpeg's
  // decode shows: the recovery does not mend them.
  bool recovery_lost = false;
  reference_fault recovery_lost_fault = FAULT_NONE;
  uint64_t recovery_lost_reference = 0;
  bool order_known = false;
  annexb::h264_picture_order order_in_cut;
  // H.265: the cut decoder's reference pictures and order count state;
  // whether an IRAP picture was kept since the start or the last end of
  // sequence kept (the first such starts afresh, as decoders take the
  // first they meet), and whether the cut's decoder drops the RASL
  // pictures of the last IRAP picture kept.
  annexb::h265_reference_model h265_references;
  annexb::h265_poc_state h265_poc = annexb::start_h265_poc();
  bool h265_irap_kept = false;
  bool h265_after_eos = false;
  bool h265_drops_rasl = true;  // decoders drop RASL pictures until they meet an IRAP picture
  bool h265_drops_rasl_after_eos = false;
  uint64_t h265_irap = 0;     // the last IRAP picture kept
  leading_pictures h265_leading = {};       // kept since the start or the end of sequence, before any IRAP picture
  uint64_t h265_leading_from = 0;           // the first access unit that may be one of them: past the end of sequence
  leading_pictures h265_irap_leading = {};  // those in front of the last IRAP picture kept
  // H.264, ffmpeg's decoder of the cut: it shows what it decodes from an
  // IDR picture kept, or from a recovery frame reached (that of a
  // recovery point, or an I picture it takes for one) in output order; a
  // recovery frame pending, by frame_num. Until a picture of the cut comes
  // out whole, what it decodes is not whole for it either: those still
  // waiting for output at the stream's end are withheld, so their output
  // is followed (h264_waiting, at most the reorder bound and the picture
  // decoded).
  bool idr_kept = false;  // an IDR picture was kept (either codec)
  bool h264_shows = false;
  bool h264_pending_recovery = false;
  uint32_t h264_pending_frame_num = 0;
  uint32_t h264_missing = 0;             // frames ffmpeg's decoder put in for frame_num 0 on where it started
  bool h264_start_withholding = false;  // after a recovery frame at the start: pictures shown before it do not come out
  int64_t h264_start_poc = 0;
  bool h264_output_whole = false;       // a whole picture came out: those after it in output order are shown
  uint64_t h264_start_fix = 0;          // the IDR picture before the recovery frame that started the cut, when known
  bool h264_start_fix_known = false;
  struct output_waiting {
    uint64_t access_unit;
    int64_t poc;
    bool whole;  // it comes out when it is flushed
    bool shown;  // no other warning holds for it
  };
  output_waiting h264_waiting[ORDER_WINDOW + 1];
  int h264_waiting_count = 0;
  bool skipped = false;       // the picture being read is a RASL picture the cut's decoder drops
  cut_output output;          // H.265: what the cut's decoder shows
  bool resets_order = false;  // the picture being read starts the cut's order counts afresh
  // The runs of access units dropped since the stream last decoded afresh
  // (cut_watch::fresh_from); and since the cut's decoder was last whole
  // from a start of its own as well (an H.265 IRAP picture it takes
  // afresh, an H.264 recovery frame reached with nothing lost on the
  // way): a lost reference after such a start needs nothing dropped
  // before it.
  dropped_runs dropped = {};
  dropped_runs dropped_since_whole = {};
  bool recovery_clean = false;  // nothing lost since the recovery point being recovered from
  // The cut's warnings so far, by kind.
  bool said[CUT_WARNING_KINDS] = {};
  cut_warning open[CUT_WARNING_KINDS];
  // Its cuts' warnings, as they closed.
  cut_warning closed[CUT_WARNINGS_KEPT];
  size_t closed_count = 0;  // all of them
};

// The watch of one run, started with start_cut_watch.
struct cut_watch {
  annexb::stream_codec codec = annexb::CODEC_H264;  // the reader's, set as the first access unit begins
  kept_in_mode modes[2];
  idle_marker idle[IDLE_MARKERS_NAMED];  // the first ones
  size_t idle_count = 0;                  // all of them
  size_t markers_here = 0;                // markers placed before the access unit being read
  // The stream as its encoder made it.
  annexb::h264_reference_model references;
  uint64_t vps_sent[annexb::H265_MAX_VPS] = {};  // content hashes, 0 for none
  uint64_t sps_sent[annexb::H264_MAX_SPS] = {};
  uint64_t pps_sent[annexb::H264_MAX_PPS] = {};
  // The picture being read: its access unit, what the reader said of it,
  // and (H.264) its first slice and SPS once read.
  bool in_picture = false;
  bool headers = false;
  uint64_t access_unit = 0;
  annexb::picture_info picture;
  annexb::h264_slice first_slice;
  annexb::h264_sps sps;
  bool order_known = false;
  annexb::h264_picture_order order;
  // H.264: whether ffmpeg's decoder of the stream shows pictures (an IDR
  // picture or a recovery point came), and the last IDR picture or
  // recovery point read, where a cut may start instead.
  bool h264_stream_shows = false;
  bool h264_start_point_known = false;
  uint64_t h264_start_point = 0;
  // The last IDR picture read (either codec), where a first cut may start
  // to be whole.
  bool idr_known = false;
  uint64_t last_idr = 0;
  // Where the stream last decoded afresh, from no picture before: its
  // first access unit, an IDR picture, an H.265 BLA picture, or the access
  // unit whose end of sequence makes its decoders take the next CRA
  // picture afresh (read at eos_at, when eos_read).
  bool fresh_known = false;
  uint64_t fresh_from = 0;
  bool eos_read = false;
  uint64_t eos_at = 0;
  // H.265: the last IRAP picture read, and the one before it, where a cut
  // may start to show the RASL pictures of the last.
  bool h265_last_irap_known = false;
  uint64_t h265_last_irap = 0;
  bool h265_irap_before_known = false;
  uint64_t h265_irap_before = 0;
  uint64_t resets = 0;  // the IDR pictures and MMCO 5 before the picture being read (H.265: IRAP
                        // pictures with NoRaslOutputFlag 1)
  // H.265: the stream's reference pictures; whether its decoder drops the
  // RASL pictures of the last IRAP picture (the stream begins there, or an
  // end of sequence comes before it); whether the picture being read is
  // one of them; its order count as a field (field_seq_flag), with the
  // SPS's reorder bound.
  annexb::h265_reference_model h265_references;
  bool h265_drops_rasl = true;
  bool h265_skipped = false;
  bool h265_field = false;
  int h265_reorder = 0;
  bool h265_pic_output = true;  // the picture's pic_output_flag
  stream_output h265_output;    // what the stream's decoder shows (cut_output.h)
  // Fields in output order, for their pairs: those of the current coded
  // video sequence not yet placed (order counts and whether each mode
  // kept them), and the field placed last that awaits its partner.
  struct field_entry {
    int64_t poc;
    uint64_t access_unit;
    bool kept[2];
  };
  field_entry fields_waiting[annexb::H265_HELD_MAX];
  int fields_waiting_count = 0;
  bool field_first_placed = false;
  field_entry field_first;
  // The warnings of both modes in stream order, one for both where the two
  // modes agree: those settled so far (settle_cut_warnings), all after
  // finish_cut_watch.
  cut_warning warnings[2 * CUT_WARNINGS_KEPT];
  size_t warning_count = 0;    // in warnings
  size_t warnings_untold = 0;  // past what was kept
  bool merged[2][CUT_WARNINGS_KEPT] = {};  // each mode's closed warnings that are in warnings
};

// Starts the watch of a stream. Its codec is set from the reader's before
// the first access unit is given to it.
void start_cut_watch(cut_watch* watch);

// A marker with switch_code placed in front of access unit access_unit,
// which begins.
void watch_marker(cut_watch* watch, uint64_t access_unit, uint8_t switch_code);

// An access unit begins, with markers_placed markers (given to watch_marker)
// in front of it.
void watch_access_unit(cut_watch* watch, size_t markers_placed);

// A parameter set sent in the access unit being read, with a hash of its
// content (content_hash.h).
void watch_parameter_set(cut_watch* watch, parameter_set_kind kind, int id, uint64_t content);

// An H.265 end of sequence in the access unit being read.
void watch_end_of_sequence(cut_watch* watch);

// The access unit being read, number access_unit, holds picture; then
// (H.264) each of its slices whose header was read.
void watch_picture(cut_watch* watch, uint64_t access_unit, const annexb::picture_info& picture);
void watch_slice(cut_watch* watch, const annexb::h264_slice& slice, const annexb::h264_sps& sps);
// H.265: the picture's first slice segment, when its header was read.
void watch_h265_segment(cut_watch* watch, const annexb::h265_slice& segment, const annexb::h265_sps& sps);

// Access unit next_access_unit begins (after watch_access_unit): the
// warnings nothing read from here on can change or precede go into
// warnings. Those of a closed cut that begin before any open cut's
// warnings, any recovery still open, any field still waiting for its
// pair and the access unit before next_access_unit (the picture there may
// still split a field pair) are settled, in both modes.
void settle_cut_warnings(cut_watch* watch, uint64_t next_access_unit);

// The stream ended: the last picture and the last cuts are judged, and
// the rest of warnings filled in.
void finish_cut_watch(cut_watch* watch);

}  // namespace nalmark
