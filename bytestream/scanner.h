// Streaming Annex B scanner: splits a byte stream of NAL units (H.264 or
// H.265: the framing is the same, and the scanner reads no unit header)
// into its parts and hands them, in input order, to a consumer. Every byte
// of the input goes into exactly one part:
//
//   [leading zeros] prefix payload [trailing zeros] prefix payload ... [final zeros]
//
// - A start code prefix is 00 00 01, or 00 00 00 01 when a zero byte
//   precedes it; of a longer zero run in front of 00 00 01 the rest are the
//   previous unit's trailing zeros, or before the first prefix the leading
//   zeros (leading_zero_8bits).
// - A unit's payload runs from the byte after its prefix to its last
//   non-zero byte before the next prefix, or to the last non-zero byte of
//   the input; zeros after that at the very end are the final zeros.
//
// The input is read in blocks; parts are handed over as pieces that point
// into the block (or into a constant), valid until the consumer is told
// that the block is about to be read over. What each read returns is
// scanned at once: a pipe's short read is not held back for more. A zero run at a block edge is
// carried as a count and handed over as a piece without data. Memory does
// not grow with the unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_search.h"
#include "io_types.h"

namespace annexb {

// scan_unit results besides a consumer's positive result and 0 (input
// exhausted).
constexpr long long UNIT_FORMAT_VIOLATION = -1;
constexpr long long UNIT_IO_FAILURE = -2;

// Bytes read from the input per read call.
constexpr size_t INPUT_BLOCK_SIZE = 256 * 1024;
// Alignment of the memory the input block is placed in.
constexpr size_t INPUT_BLOCK_ALIGNMENT = 4096;
// Where each block is read to within its page. The kernel copies with rep
// movsb, and on some processors (AMD EPYC among them; the README's
// Performance section has the figures) a copy whose destination lies a few
// bytes past its source in the low 12 address bits stalls on 4K aliasing:
// each load seems to hit a store just made. A read copies from the page
// cache at the input's offset to the block; a write copies from the block
// to the output's offset; a marker or a dropped unit shifts one against the
// other. So each block is placed at the input offset's position in a page,
// or half a page past it when the output would then lie just past the block
// (a shift of 1 to PLACEMENT_NEAR bytes), which keeps both copies clear.
constexpr size_t PLACEMENT_NEAR = 256;

// What the scanner tells its consumer. Pieces with data == nullptr stand
// for size zero bytes. A consumer that fails records it in the scanner's
// failure record; the scan then stops.
struct unit_consumer {
  void* ctx;
  // Zero bytes in front of the first prefix beyond those of the prefix.
  void (*leading_zeros)(void* ctx, uint64_t count);
  // A unit begins with a prefix of prefix_len (3 or 4) bytes, which come as
  // the first unit_bytes.
  void (*begin_unit)(void* ctx, int prefix_len);
  // The unit's prefix and payload, in pieces.
  void (*unit_bytes)(void* ctx, const uint8_t* data, uint64_t size);
  // Zero bytes between the unit's payload and the next prefix, in pieces.
  void (*trailing_zeros)(void* ctx, const uint8_t* data, uint64_t size);
  // The unit ended at a following start code, or at the end of the input.
  // Its result is what scan_unit returns: positive, or UNIT_IO_FAILURE.
  long long (*end_unit)(void* ctx, bool at_start_code);
  // Zero bytes at the very end of the input, after the last unit's payload.
  void (*final_zeros)(void* ctx, uint64_t count);
  // The block is about to be read over, or the input read on, which may
  // wait for a live source: pieces that point into the block must be
  // written or copied now, and whatever is settled written out. Returns
  // false after a failure.
  bool (*before_refill)(void* ctx);
  // The output offset the next byte of the input would be written at, if
  // written, or NO_OUTPUT_POSITION; asked after before_refill, to place the
  // next block.
  uint64_t (*output_position)(void* ctx);
};

// The block the input was last read into: bytes [pos, len) are not yet
// consumed.
struct input_block {
  uint8_t* memory;  // INPUT_BLOCK_SIZE + 4096 bytes, INPUT_BLOCK_ALIGNMENT-aligned
  uint8_t* bytes;   // INPUT_BLOCK_SIZE bytes in memory, placed for the copies
  uint64_t offset;  // input offset of bytes[0]
  size_t len;
  size_t pos;
  bool ended;  // the source returned 0; it is not read again
};

// The scanner of one run. The source, the consumer and the failure record
// are borrowed.
struct annexb_scanner {
  byte_source input;
  input_block block;
  const byte_search* search;
  unit_consumer consumer;
  failure_record* failure;
  // 3 or 4 when the previous unit ended at a start code prefix of that
  // length, already consumed; next_prefix_at points at it in the block, or is
  // nullptr when it straddled a block edge. 0 before the first unit.
  int next_prefix_len = 0;
  const uint8_t* next_prefix_at = nullptr;
  bool exhausted = false;     // the last unit ended at the end of the input
  bool source_ended = false;  // a read into the first block returned 0: the source is not read again
};

// Sets up a scanner, freshly declared. Returns false when the input block
// cannot be allocated.
bool scanner_init(annexb_scanner* sc, byte_source input, unit_consumer consumer, failure_record* failure);
void scanner_release(annexb_scanner* sc);

// The input's first bytes as far as the block still holds them (the first
// block, read so far, while it is being scanned: up to INPUT_BLOCK_SIZE
// bytes), for telling what an input is. Sets *len; *total to the count of
// bytes read in all.
const uint8_t* scanner_first_bytes(const annexb_scanner* sc, size_t* len, uint64_t* total);

// Whether the input's first len bytes settle what a caller tells from them.
using first_bytes_fn = bool (*)(void* ctx, const uint8_t* bytes, size_t len);

// Bytes of a refused input that tell whether it begins like a container:
// three MPEG-TS sync bytes 188 apart.
constexpr size_t FIRST_BYTES_TELL = 2 * 188 + 1;

// Reads on into the first block, while it is the block being scanned,
// until settled says its bytes are enough, the block is full or the input
// ends: what is told from them then does not depend on how reads split the
// input. Output is flushed before each read (before_refill). Returns false
// after a failure.
bool scanner_read_first_bytes(annexb_scanner* sc, first_bytes_fn settled, void* ctx);

// For a consumer that keeps a block's bytes past the refill (nalmark's
// scout hands them to another reader as they are): in before_refill, gives
// the scanner `memory` (INPUT_BLOCK_SIZE + 4096 bytes,
// INPUT_BLOCK_ALIGNMENT-aligned, to be freed with std::free) to read the
// next block into, and returns the memory of the block just scanned, which
// the scanner reads no more and the caller now owns. While the first block
// is still being filled it keeps its memory (scanner_first_bytes reads
// it), and returns nullptr: memory stays the caller's.
uint8_t* scanner_trade_block(annexb_scanner* sc, uint8_t* memory);

// Hands the next unit to the consumer. Returns the consumer's end_unit
// result, 0 when the input was exhausted, UNIT_FORMAT_VIOLATION when the
// bytes at the start of the stream break the start code rules, or
// UNIT_IO_FAILURE; the failure record says which.
long long scan_unit(annexb_scanner* sc);

// Scans bytes[from, len) for the first start code whose zeros all lie in
// that range. Returns the index of its 0x01 and sets *zero_run to the count
// of zero bytes right before it (2 or more), or returns len and sets
// *zero_run to the count of zero bytes at the end of the range.
size_t find_unit_end(const byte_search* search, const uint8_t* bytes, size_t from, size_t len, uint64_t* zero_run);

}  // namespace annexb
