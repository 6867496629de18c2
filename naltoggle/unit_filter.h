// The unit filter: the filter state of one run and read_unit, which
// takes the next NAL unit with its start code prefix from the input, lets the
// gate re-evaluate the selection, writes the unit span when the selection
// allows it and lists every written unit as "nalu N, L bytes".
//
// Unit span: the bytes written for one unit, from the first byte of its start
// code prefix (00 00 01, or 00 00 00 01 when a zero byte precedes it).
// - A unit that ends at a following start code runs up to the byte before
//   that prefix; zero bytes between its last byte and the prefix are part of
//   it. The prefix counts as 4 bytes when the byte before its 00 00 01 is 0.
// - A unit that ends at the end of the input runs up to the last non-zero
//   byte: zero bytes at the very end of the input are not written.
// - Zero bytes before the first prefix beyond the zero_byte of a 4-byte
//   prefix (leading_zero_8bits) are not written.
//
// The filter is a consumer of the streaming scanner: spans are queued
// straight out of the input block. Memory does not grow with the unit,
// except for a unit shaped like a switch marker whose fate depends on
// whether it is the last unit of the input: its bytes are copied aside
// until it ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scanner.h"
#include "output_queue.h"
#include "switch_gate.h"

namespace naltoggle {

// Fate of the unit being read.
enum unit_fate { FATE_OPEN, FATE_WRITE, FATE_DROP };

// count zero bytes that stand in front of the set-aside byte at offset at
// (the file's bytes, then the buffer's).
struct set_aside_zero_run {
  uint64_t at;
  uint64_t count;
};

// Set-aside bytes held in memory at the most, before they move to a file.
constexpr size_t SET_ASIDE_IN_MEMORY = 1024 * 1024;
// Bytes of the file read back at a time to be written.
constexpr size_t SPILL_CHUNK = 64 * 1024;
// A spill_fd that says no anonymous file could be made: memory holds all.
constexpr int SPILL_UNAVAILABLE = -2;

// The unit being read.
struct open_unit {
  // The first annexb::MARKER_HEAD_SIZE span bytes as far as they are known, zeros
  // beyond: what the gate looks at.
  uint8_t head[annexb::MARKER_HEAD_SIZE] = {};
  int head_len = 0;
  // Where the head's bytes lie in memory that stays put until the next
  // refill (the input block, or a constant), or nullptr when they do not
  // all lie there in one piece.
  const uint8_t* head_in_block = nullptr;
  unit_fate fate = FATE_DROP;
  uint64_t span_len = 0;
  // While the fate is open past the head, the span so far is set aside:
  // its bytes copied to set_aside, and its zero runs that came as counts
  // (runs across block edges: trailing zeros, padding) kept as counts in
  // set_aside_zeros, so that a marker followed by gigabytes of zeros holds
  // no more memory than one without. It is queued (and flushed at once) or
  // dropped when the fate is known. Both buffers grow as needed and are kept
  // for the next such unit; set_aside holds SET_ASIDE_IN_MEMORY bytes at the
  // most: past that, the span so far moves to an anonymous file (spill_fd),
  // so that a unit of any size takes no more memory than other units. The
  // span set aside is spilled bytes in that file, then set_aside_len in
  // set_aside; a zero run's offset counts in both.
  uint8_t* set_aside = nullptr;
  size_t set_aside_len = 0;
  size_t set_aside_capacity = 0;
  set_aside_zero_run* set_aside_zeros = nullptr;  // in the order of their offsets
  size_t zero_run_count = 0;
  size_t zero_run_capacity = 0;
  int spill_fd = -1;      // -1 before the first spill, SPILL_UNAVAILABLE when no file could be made
  uint64_t spilled = 0;   // bytes of the span set aside that lie in the file
  uint8_t* read_back = nullptr;  // SPILL_CHUNK bytes, to queue the file's bytes from
};

// The one record of a run. Set up with filter_init, released with
// filter_release; the source and the queue's sinks are borrowed.
struct filter_state {
  annexb::annexb_scanner scan;
  annexb::output_queue out;
  annexb::gate_state gate;
  long long unit_count = 0;  // units so far that ended at a following start code
  open_unit unit;
  annexb::failure_record failure = {annexb::FAIL_NONE, 0};
};

// Sets up the state of a run with the gate's mode. Returns false when the
// input block cannot be allocated.
bool filter_init(filter_state* fs, annexb::byte_source input, annexb::byte_sink output, annexb::byte_sink listing,
                 long long mode);
void filter_release(filter_state* fs);

// Consumes the next unit. Returns its span length (written or not), 0 when
// the input was exhausted, UNIT_FORMAT_VIOLATION when the bytes at the start
// of the unit break the start code rules, or UNIT_IO_FAILURE;
// fs->failure says which.
long long read_unit(filter_state* fs);

// Writes what is still queued, then the listing lines. Returns false on a
// failure, recorded in fs->failure.
bool filter_flush(filter_state* fs);

}  // namespace naltoggle
