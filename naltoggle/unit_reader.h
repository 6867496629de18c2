// Annex B unit reader: the filter state of one run and read_unit, which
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
// The reader streams: the input is read in blocks, spans are queued straight
// out of the block, and a zero run at a block edge is carried as a count.
// Memory does not grow with the unit, except for a unit shaped like a switch
// marker whose fate depends on whether it is the last unit of the input: its
// bytes are copied aside until it ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_search.h"
#include "gate.h"
#include "output_queue.h"

namespace naltoggle {

// Reads up to cap bytes into buf. Returns the count read (at least 1), 0 at
// the end of the input, or -errno after a read error.
using read_fn = long long (*)(void* ctx, uint8_t* buf, size_t cap);

struct byte_source {
  read_fn read;
  void* ctx;
};

// Why read_unit stopped with a negative value.
enum filter_failure {
  FAIL_NONE,
  FAIL_CANT_READ_START_CODE,  // input ended before the first non-zero byte
  FAIL_NO_START_CODE,         // first non-zero byte is not 0x01 after two zeros
  FAIL_LEADING_ZERO,          // extra zero bytes before a prefix after the first unit
  FAIL_READ,                  // the input source reported an error
  FAIL_WRITE_OUTPUT,          // the output sink reported an error
  FAIL_NO_MEMORY,             // copying a marker-shaped unit aside needed more memory
};

// After an I/O failure nothing more is read or written; after a format
// violation what is queued can still be flushed.
bool is_io_failure(filter_failure failure);

// read_unit results besides a span length (> 0) and 0 (input exhausted).
constexpr long long UNIT_FORMAT_VIOLATION = -1;
constexpr long long UNIT_IO_FAILURE = -2;

// Bytes read from the input per read call.
constexpr size_t INPUT_BLOCK_SIZE = 256 * 1024;
// Alignment of the input block: the kernel copies into a read buffer that
// starts on a page boundary markedly faster on some processors (AMD's, by
// about half) than into one 16 bytes past a cache line.
constexpr size_t INPUT_BLOCK_ALIGNMENT = 4096;

// Fate of the unit being read.
enum unit_fate { FATE_OPEN, FATE_WRITE, FATE_DROP };

// The block the input was last read into: bytes [pos, len) are not yet
// consumed. Queued output may point into it until the next flush, which
// comes before every read.
struct input_block {
  uint8_t* bytes;  // INPUT_BLOCK_SIZE bytes, INPUT_BLOCK_ALIGNMENT-aligned
  size_t len;
  size_t pos;
  bool ended;  // the source returned 0; it is not read again
};

// The unit being read.
struct open_unit {
  // The first MARKER_HEAD_SIZE span bytes as far as they are known, zeros
  // beyond: what the gate looks at.
  uint8_t head[MARKER_HEAD_SIZE];
  int head_len;
  // Where the head's bytes lie in the input block, or nullptr when they do
  // not all lie there in one piece.
  const uint8_t* head_in_block;
  unit_fate fate;
  uint64_t span_len;
  // While the fate is open past the head, the span so far is copied to
  // set_aside; it is queued (and flushed at once) or dropped when the fate
  // is known. Grows as needed and is kept for the next such unit.
  uint8_t* set_aside;
  size_t set_aside_len;
  size_t set_aside_capacity;
};

struct failure_record {
  filter_failure kind;
  int err;  // with FAIL_READ and FAIL_WRITE_OUTPUT: the errno reported
};

// The one record of a run. Set up with filter_init, released with
// filter_release; the source and the queue's sinks are borrowed.
struct filter_state {
  byte_source input;
  input_block block;
  output_queue out;
  const byte_search* search;

  bool first_unit;
  long long unit_count;  // units so far that ended at a following start code
  gate_state gate;
  // 3 or 4 when the previous unit ended at a start code prefix of that
  // length, already consumed; next_prefix_at points at it in the block, or is
  // nullptr when it straddled a block edge. 0 before the first unit.
  int next_prefix_len;
  const uint8_t* next_prefix_at;
  bool exhausted;  // the last unit ended at the end of the input
  open_unit unit;

  failure_record failure;
};

// Sets up the state of a run with the gate's mode. Returns false when the
// input block cannot be allocated.
bool filter_init(filter_state* fs, byte_source input, byte_sink output, byte_sink listing, long long mode);
void filter_release(filter_state* fs);

// Consumes the next unit. Returns its span length (written or not), 0 when
// the input was exhausted, UNIT_FORMAT_VIOLATION when the bytes at the start
// of the unit break the start code rules, or UNIT_IO_FAILURE;
// fs->failure says which.
long long read_unit(filter_state* fs);

// Writes what is still queued, then the listing lines. Returns false on a
// failure, recorded in fs->failure.
bool filter_flush(filter_state* fs);

// Scans bytes[from, len) for the first start code whose zeros all lie in
// that range. Returns the index of its 0x01 and sets *zero_run to the count
// of zero bytes right before it (2 or more), or returns len and sets
// *zero_run to the count of zero bytes at the end of the range.
size_t find_unit_end(const byte_search* search, const uint8_t* bytes, size_t from, size_t len, uint64_t* zero_run);

}  // namespace naltoggle
