// nalmark's core: copies an Annex B byte stream byte for byte and either
// puts switch markers in front of chosen access units, or takes every
// marker-shaped unit out.
//
// A marker is 00 00 01 26 1C 01 CODE 80: an SEI-shaped unit (nal_ref_idc 1,
// nal_unit_type 6) with a one-byte payload, which naltoggle reads as a
// switch marker with switch code CODE. It goes right after the last
// non-zero byte of the unit before the access unit, before that unit's
// trailing zeros, so its prefix is always 3 bytes; for access unit 0 it
// goes at the very start of the stream.
//
// Access units (H.264 7.4.1.2.3): a new one starts, after a slice of the
// previous picture, at an access unit delimiter (type 9), SPS (7), PPS (8),
// SEI (6), a unit of types 14 to 18, or a slice (types 1, 2 and 5) whose
// first_mb_in_slice is 0, seen as the first bit after the header being 1.
// Field pictures count one access unit each; arbitrary slice order is not
// supported.
//
// Stripping takes out every unit behind a 3-byte prefix whose header byte is
// 0x26 and whose next byte is 0x1C or 0x1D: its prefix and payload go, its
// trailing zeros stay, so a marked stream comes back byte for byte.
//
// The stream goes through naltoggle's streaming scanner; memory does not
// grow with the unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scanner.h"
#include "mark_args.h"
#include "output_queue.h"
#include "switch_marker.h"

namespace nalmark {

using annexb::byte_sink;
using annexb::byte_source;
using annexb::MARKER_SIZE;

enum mark_mode { MODE_MARK, MODE_STRIP };

// The first bytes of a unit that decide what becomes of it: the prefix,
// the header byte and the byte after it.
constexpr int DECIDING_BYTES_MAX = 6;

// The one record of a run. Set up with mark_init, released with
// mark_release; the source, the sinks and the requests are borrowed.
struct mark_state {
  annexb::annexb_scanner scan;
  annexb::output_queue out;
  annexb::failure_record failure;
  mark_mode mode;
  // Marker requests ordered by access unit; the ones before next_request
  // are written.
  const marker_request* requests;
  size_t request_count;
  size_t next_request;

  uint64_t unit_count;    // units begun so far
  uint64_t access_units;  // access units begun so far
  bool in_picture;        // a slice of the current access unit has been seen
  // Zero bytes not written yet: the previous unit's trailing zeros, or the
  // leading zeros of the stream. A marker goes in front of them.
  uint64_t pending_zeros;

  // The unit being read: its deciding bytes are held until they are known.
  uint8_t head[DECIDING_BYTES_MAX];
  int head_len;
  int prefix_len;
  bool decided;
  bool removed;          // stripped: its prefix and payload are not written
  uint64_t unit_len;     // prefix and payload bytes so far
};

bool mark_init(mark_state* ms, byte_source input, byte_sink output, byte_sink listing, mark_mode mode,
               const marker_request* requests, size_t request_count);
void mark_release(mark_state* ms);

// Copies the whole stream. Returns false on a failure, recorded in
// ms->failure; what was queued is flushed either way when it can be.
bool mark_stream(mark_state* ms);

}  // namespace nalmark
