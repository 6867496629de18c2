// nalmark ... keep: the units of the access units in the ranges alone, byte
// for byte, with their trailing zeros, and no marker. A kept picture whose
// VPS, SPS or PPS only a dropped access unit sent gets a copy of it as the
// stream sent it last, listed as "SPS 0 of nalu N sent again, before
// access unit A" ("in access unit A, after its delimiter" when an H.264
// access unit delimiter begins it; H.265: "in access unit A, before its
// first slice"). The
// cut watch (cut_watch.h) sees an edge of a range as naltoggle would see a
// marker there, and warns of what the kept access units lack.
//
// The marker drives it from the access-unit reader's calls (marker.h);
// what it writes goes through the run's queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access_units.h"
#include "cut_watch.h"
#include "mark_args.h"
#include "output_queue.h"
#include "scanner.h"

namespace nalmark {

// A parameter set unit as the stream sent it last (bytes, prefix included).
// PARAMETER_COPY_MAX is the reader's cap (access_units.h), so that every
// set the reader reads can be sent again; a longer one is not. Each copy
// has a buffer of its own, grown to the longest set sent under its id: a
// run holds at most one per id (the copies' memory does not grow with the
// stream, and real sets are some bytes to a few KB), and one buffer of the
// cap for the unit being copied. version tells the copy's content: a new
// one for each set sent whose bytes differ from the copy's.
constexpr size_t PARAMETER_COPY_MAX = annexb::PARAMETER_SET_MAX;
struct parameter_copy {
  size_t len;       // 0: none
  bool too_long;
  uint64_t unit;    // its number in the input
  uint64_t version;  // 0: none
  uint8_t* bytes;    // capacity bytes, owned
  size_t capacity;
};

// The copies kept of each kind of parameter set, VPS, SPS and PPS in turn,
// by id.
constexpr size_t PARAMETER_COPIES = annexb::H265_MAX_VPS + annexb::H264_MAX_SPS + annexb::H264_MAX_PPS;

// What keep follows: the ranges, whether the access unit being read is
// kept, whether the last unit handed on was (its trailing zeros go with
// it), and the parameter sets, so that a kept picture whose VPS, SPS or PPS
// only a dropped access unit sent gets a copy in front of it. The ranges,
// the queue, the failure record and the cut watch are borrowed.
struct keep_state {
  const keep_range* ranges = nullptr;
  size_t range_count = 0;
  size_t next_range = 0;
  // Whether access unit `number` is kept, when the ranges count pictures
  // (frames:, time:), asked in order; nullptr: they are access units.
  bool (*kept)(void* ctx, uint64_t number) = nullptr;
  void* kept_ctx = nullptr;
  bool keeping = true;  // as naltoggle's gate is when a stream begins
  bool last_unit_kept = false;
  int copying_kind = -1;           // the parameter_set_kind of the unit being copied, or -1
  parameter_copy copying = {};     // its bytes so far, in PARAMETER_COPY_MAX
  parameter_copy* sent = nullptr;  // PARAMETER_COPIES, as sent last
  uint64_t* held = nullptr;        // PARAMETER_COPIES: the version of each the output holds, 0 for none
  uint64_t versions = 0;           // versions given so far
  uint64_t resent = 0;             // copies put in
  // The parameter sets (ids, or -1) to send again for the picture of kept
  // access unit due_before. H.264's go at its first unit, after the zeros
  // that end the unit before, so that the access units keep their bytes as
  // listed, or right after its access unit delimiter when one begins it
  // (due_after_delimiter: the delimiter is in); H.265's in front of its
  // first slice segment, as the picture is known only there, after the
  // access unit's own parameter sets.
  int due[3] = {-1, -1, -1};  // by parameter_set_kind
  uint64_t due_before = 0;
  bool due_after_delimiter = false;
  annexb::output_queue* out = nullptr;
  annexb::failure_record* failure = nullptr;
  cut_watch* cuts = nullptr;
};

// Sets up keep over the ranges, ordered and merged (parse_keep_ranges).
// Returns false when there is no memory for the parameter set copies;
// keep_release frees what there is either way. A copy that later finds no
// memory fails the run with FAIL_NO_MEMORY.
bool keep_init(keep_state* keep, const keep_range* ranges, size_t range_count, annexb::output_queue* out,
               annexb::failure_record* failure, cut_watch* cuts);
void keep_release(keep_state* keep);

// Access unit `number` begins, with its picture where the reader knows it
// already (H.264): whether it is kept from here on, and the parameter sets
// its picture needs that its own units do not send.
void keep_access_unit(keep_state* keep, uint64_t number, const annexb::picture_info* picture);

// The picture of kept access unit `number`, known only at its first slice
// segment (H.265): the copies it needs go in front of the unit that begins
// next.
void keep_picture(keep_state* keep, uint64_t number, const annexb::picture_info& picture);

// A unit of the stream (read as `codec`) begins: the copies due go in
// front of it (H.264: behind it, when it is the delimiter of their access
// unit), and a parameter set (kind, a parameter_set_kind, or -1) is
// copied from here on.
void keep_unit_begins(keep_state* keep, annexb::stream_codec codec, int kind, const annexb::unit_info& unit);
void keep_unit_bytes(keep_state* keep, const uint8_t* data, uint64_t size);
// Whether a copy of the parameter set (a parameter_set_kind, id) is at
// hand to send again: one was sent, and not too long to copy.
bool keep_can_send(const keep_state* keep, int kind, int id);

// The unit ends; a parameter set's copy, with its id, is kept as sent
// and, in a kept access unit, as the output holds it.
void keep_unit_ends(keep_state* keep, int kind, int id);

}  // namespace nalmark
