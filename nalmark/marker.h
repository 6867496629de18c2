// nalmark's core: copies an Annex B byte stream byte for byte and either
// puts switch markers in front of chosen access units (annexb/access_units.h
// says where they begin), or takes every marker-shaped unit out (strip.h),
// or lists the access units (listing.h).
//
// A marker is 00 00 01 26 1C 01 CODE 80 (annexb/switch_marker.h). It goes
// right after the last non-zero byte of the unit before the access unit,
// before that unit's trailing zeros, so its prefix is always 3 bytes; for
// access unit 0 it goes at the very start of the stream. While it marks,
// nalmark follows what naltoggle will keep and warns of cuts that will not
// decode (cut_warnings.h).
//
// The stream goes through the shared streaming scanner; memory does not
// grow with the unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access_units.h"
#include "cut_warnings.h"
#include "listing.h"
#include "mark_args.h"
#include "output_queue.h"
#include "scanner.h"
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

// A parameter set unit as the stream sent it last (bytes, prefix included),
// or as the output last got it. PARAMETER_COPY_MAX holds any VPS, SPS or
// PPS an encoder writes; a longer one is not sent again.
constexpr size_t PARAMETER_COPY_MAX = 4096;
struct parameter_copy {
  size_t len;       // 0: none
  bool too_long;
  uint64_t unit;    // its number in the input
  uint8_t bytes[PARAMETER_COPY_MAX];
};

// The copies kept of each kind of parameter set, VPS, SPS and PPS in turn,
// by id.
constexpr size_t PARAMETER_COPIES = annexb::H265_MAX_VPS + annexb::MAX_SPS + annexb::MAX_PPS;

// What nalmark ... keep follows: the ranges, whether the access unit being
// read is kept, whether the last unit handed on was (its trailing zeros go
// with it), and the parameter sets, so that a kept picture whose VPS, SPS or
// PPS only a dropped access unit sent gets a copy in front of it.
struct keep_state {
  const keep_range* ranges;
  size_t range_count;
  size_t next_range;
  bool keeping;
  bool last_unit_kept;
  int copying_kind;        // the parameter_set_kind of the unit being copied, or -1
  parameter_copy copying;  // its bytes so far
  parameter_copy* sent;    // PARAMETER_COPIES, as sent last
  parameter_copy* held;    // the same, as the output holds them
  uint64_t resent;         // copies put in
  // The parameter sets (ids, or -1) to send again for the picture of kept
  // access unit due_before. H.264's go at its first unit, after the zeros
  // that end the unit before, so that the access units keep their bytes as
  // listed; H.265's in front of its first slice segment, as the picture is
  // known only there, after the access unit's own parameter sets.
  int due[3];  // by parameter_set_kind
  uint64_t due_before;
};

// The one record of a run. Set up with mark_init, released with
// mark_release; the source, the sinks and the requests are borrowed.
struct mark_state {
  annexb::output_queue out;
  annexb::failure_record failure;
  mark_mode mode;
  // Marker requests ordered by access unit; the ones before next_request
  // are written.
  const marker_request* requests;
  size_t request_count;
  size_t next_request;

  // MODE_MARK and MODE_LIST read access units; MODE_STRIP reads units.
  annexb::access_unit_reader reader;
  strip_state strip;

  uint64_t access_units;  // access units begun so far
  cut_watch cuts;         // with MODE_MARK and requests, and with MODE_KEEP
  bool hashing_parameter_set;          // the unit being handed on is an SPS or PPS, and cuts are watched
  content_hash parameter_set_content;  // its content so far
  keep_state keep;        // with MODE_KEEP

  // Told of each cut warning once it is settled, in stream order (nullptr:
  // none are told during the run); cuts.warnings before warnings_told were.
  void (*tell_warning)(void* ctx, const cut_warning& warning);
  void* tell_ctx;
  size_t warnings_told;

  // --list: the access unit being read, the lines waiting for the display
  // ranks, and counts for the totals.
  access_unit_record record;
  listing_window window;
  listing_totals totals;
};

bool mark_init(mark_state* ms, byte_source input, byte_sink output, byte_sink listing, mark_mode mode,
               const marker_request* requests, size_t request_count);

// Sets up MODE_KEEP's ranges, after mark_init; they are borrowed. Returns
// false when there is no memory for the parameter set copies.
bool mark_keep(mark_state* ms, const keep_range* ranges, size_t range_count);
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
