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
// The reader streams: the input is read in blocks, spans are written straight
// out of the block (consecutive written spans coalesce into one write), and a
// zero run at a block edge is carried as a count. Memory does not grow with
// the unit, except for a unit shaped like a switch marker whose fate depends
// on whether it is the last unit of the input: it is held whole until it
// ends.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "gate.h"

namespace naltoggle {

// Reads up to cap bytes into buf. Returns the count read (at least 1), 0 at
// the end of the input, or -errno after a read error.
using read_fn = long long (*)(void* ctx, uint8_t* buf, size_t cap);
// Writes every byte of the count iovecs, in order. Returns 0, or -errno when
// the sink failed; what was written before the failure may stay.
using write_fn = int (*)(void* ctx, const iovec* iov, int count);

struct byte_source {
  read_fn read;
  void* ctx;
};

struct byte_sink {
  write_fn write;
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
  FAIL_NO_MEMORY,             // holding a marker-shaped unit needed more memory
};

// After an I/O failure nothing more is read or written; after a format
// violation what is queued can still be flushed.
inline bool is_io_failure(filter_failure f) { return f >= FAIL_READ; }

// read_unit results besides a span length (> 0) and 0 (input exhausted).
constexpr long long UNIT_FORMAT_VIOLATION = -1;
constexpr long long UNIT_IO_FAILURE = -2;

// Bytes read from the input per read call.
constexpr size_t INPUT_BLOCK_SIZE = 256 * 1024;
// Written pieces queued before one writev; IOV_MAX on Linux is 1024.
constexpr int OUTPUT_QUEUE_ENTRIES = 1024;
// Listing text held until the spans it reports have been written.
constexpr size_t LISTING_BUFFER_SIZE = 16 * 1024;
// Pieces of a unit whose fate is open, before they are copied aside.
constexpr int HELD_PIECES = 8;

// A piece of a unit span: bytes in the input block, in the hold buffer or in
// a constant, or (data == nullptr) a run of size zero bytes.
struct span_piece {
  const uint8_t* data;
  uint64_t size;
};

// Fate of the unit being read.
enum unit_fate { FATE_OPEN, FATE_WRITE, FATE_DROP };

// The one record of a run. Create with filter_init, release with
// filter_release; the sources and sinks are borrowed.
struct filter_state {
  byte_source input;
  byte_sink output;
  byte_sink listing;

  // Input block: bytes [block_pos, block_len) are not yet consumed.
  uint8_t* block;
  size_t block_len;
  size_t block_pos;
  bool input_ended;  // the source returned 0; it is not read again

  // Output queue: pieces to write with one writev, in order.
  iovec queue[OUTPUT_QUEUE_ENTRIES];
  int queue_count;
  char listing_text[LISTING_BUFFER_SIZE];
  size_t listing_len;

  bool first_unit;
  long long unit_count;  // units so far that ended at a following start code
  gate_state gate;
  // 3 or 4 when the previous unit ended at a start code prefix of that
  // length, already consumed; next_prefix_at points at it in the block, or is
  // nullptr when it straddled a block edge. 0 before the first unit.
  int next_prefix_len;
  const uint8_t* next_prefix_at;
  bool exhausted;  // the last unit ended at the end of the input

  // The unit being read. head holds its first MARKER_HEAD_SIZE span bytes
  // as far as they are known, zeros beyond.
  uint8_t head[MARKER_HEAD_SIZE];
  int head_len;
  unit_fate fate;
  uint64_t span_len;
  // While the fate is open: the span so far is hold[0, hold_len) followed by
  // held[0, held_count). hold is rewritten only right after a flush, so
  // queued pieces never point at bytes that change.
  span_piece held[HELD_PIECES];
  int held_count;
  uint8_t* hold;
  size_t hold_len;
  size_t hold_capacity;

  filter_failure failure;
  int failure_errno;  // with FAIL_READ and FAIL_WRITE_OUTPUT: the errno reported
  // errno of the first failed listing write, 0 while the listing works. The
  // listing is a report on the side: once it fails, no more lines are
  // printed, but the output is still written to the end.
  int listing_errno;
};

// Sets up the state of a run with the gate's mode. Returns false when the
// input block cannot be allocated.
bool filter_init(filter_state* fs, byte_source input, byte_sink output, byte_sink listing,
                 long long mode);
void filter_release(filter_state* fs);

// Consumes the next unit. Returns its span length (written or not), 0 when
// the input was exhausted, UNIT_FORMAT_VIOLATION when the bytes at the start
// of the unit break the start code rules, or UNIT_IO_FAILURE; fs->failure
// says which.
long long read_unit(filter_state* fs);

// Writes what is still queued, then the listing text. Returns false on a
// failure, recorded in fs->failure.
bool filter_flush(filter_state* fs);

// Appends text to the listing, in order with the unit lines.
bool filter_print(filter_state* fs, const char* text, size_t len);

// True when the count bytes at p are zero and the byte after them is 0x01.
bool find_start_code(const uint8_t* p, int zeros);

// Scans b[from, len) for the first start code whose zeros all lie in that
// range. Returns the index of its 0x01 and sets *zero_run to the count of
// zero bytes right before it (2 or more), or returns len and sets *zero_run
// to the count of zero bytes at the end of the range.
size_t find_unit_end(const uint8_t* b, size_t from, size_t len, uint64_t* zero_run);

}  // namespace naltoggle
