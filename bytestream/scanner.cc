#include "scanner.h"

#include <algorithm>
#include <cstdlib>

namespace annexb {

namespace {

// 00 00 00 01; its last three bytes are the 3-byte prefix. Used for a prefix
// that straddled a block edge and so is no longer in the block.
const uint8_t FOUR_BYTE_PREFIX[4] = {0, 0, 0, 1};

void fail(annexb_scanner* sc, stream_failure kind, int err) {
  if (sc->failure->kind != FAIL_NONE) return;
  *sc->failure = {kind, err};
}

bool failed(const annexb_scanner* sc) { return sc->failure->kind != FAIL_NONE; }

// Where in memory the block that starts at input offset `offset` goes; see
// PLACEMENT_NEAR.
uint8_t* place_block(const annexb_scanner* sc, uint64_t offset) {
  constexpr uint64_t PAGE = 4096;
  const uint64_t output = sc->consumer.output_position(sc->consumer.ctx);
  uint64_t at = offset % PAGE;
  if (output != NO_OUTPUT_POSITION) {
    const uint64_t shift = (output - offset) % PAGE;  // output past input, within a page
    if (shift >= 1 && shift <= PLACEMENT_NEAR) at = (at + PAGE / 2) % PAGE;
  }
  return sc->block.memory + at;
}

// True while the first block is the one being scanned and has room left.
bool first_block_open(const annexb_scanner* sc) {
  return sc->block.offset == 0 && sc->block.len > 0 && sc->block.len < INPUT_BLOCK_SIZE;
}

// One read after the first block's bytes, which stay where they are: the
// pieces handed over from it stay valid. Returns the count read, 0 at the
// end of the input (which is not read again), or -1 after a failure.
long long read_into_first_block(annexb_scanner* sc) {
  input_block* b = &sc->block;
  const long long n = sc->source_ended ? 0 : sc->input.read(sc->input.ctx, b->bytes + b->len, INPUT_BLOCK_SIZE - b->len);
  if (n < 0) {
    fail(sc, FAIL_READ, static_cast<int>(-n));
    return -1;
  }
  if (n == 0) sc->source_ended = true;
  b->len += static_cast<size_t>(n);
  return n;
}

// Reads the next block, after the consumer has let go of the current one.
bool refill(annexb_scanner* sc) {
  if (!sc->consumer.before_refill(sc->consumer.ctx)) return false;
  input_block* b = &sc->block;
  // The first block takes each read after the last until it is full, so
  // that the input's first bytes stay at hand to tell what it is; every
  // read is scanned as it comes (a pipe's short reads), later blocks take
  // what one read gives.
  if (first_block_open(sc)) {
    const long long n = read_into_first_block(sc);
    if (n == 0) b->ended = true;
    return n >= 0;
  }
  b->offset += b->len;
  b->bytes = place_block(sc, b->offset);
  const long long n = sc->input.read(sc->input.ctx, b->bytes, INPUT_BLOCK_SIZE);
  if (n < 0) {
    fail(sc, FAIL_READ, static_cast<int>(-n));
    return false;
  }
  b->pos = 0;
  b->len = static_cast<size_t>(n);
  if (n == 0) b->ended = true;
  return true;
}

// Whether a refused input's first bytes are enough to tell what it is
// (streamio's classify_input), as a file's first block would: read on as
// far as FIRST_BYTES_TELL while they may begin a container.
bool tells_container(void*, const uint8_t* bytes, size_t len) {
  // Every container signature but MPEG-TS's sync bytes lies in the first 8.
  return len >= FIRST_BYTES_TELL || (len >= 8 && bytes[0] != 0x47);
}

// Consumes the zero bytes in front of the first start code and its 0x01.
// Returns the prefix length (3 or 4), or a negative scan_unit result.
long long read_first_prefix(annexb_scanner* sc, const uint8_t** prefix_at) {
  input_block* b = &sc->block;
  uint64_t zeros = 0;
  size_t zeros_in_block = 0;  // the last of them, in the current block
  for (;;) {
    if (b->pos == b->len) {
      if (!refill(sc)) return UNIT_IO_FAILURE;
      if (b->ended) {
        fail(sc, FAIL_CANT_READ_START_CODE, 0);
        return UNIT_FORMAT_VIOLATION;
      }
    }
    const size_t non_zero = sc->search->skip_zeros(b->bytes, b->pos, b->len);
    zeros_in_block = non_zero - b->pos;
    zeros += zeros_in_block;
    b->pos = non_zero;
    if (b->pos < b->len) break;
  }
  const uint8_t first_non_zero = b->bytes[b->pos++];
  if (first_non_zero != 0x01 || zeros < 2) {
    if (!scanner_read_first_bytes(sc, tells_container, nullptr)) return UNIT_IO_FAILURE;
    fail(sc, FAIL_NO_START_CODE, 0);
    return UNIT_FORMAT_VIOLATION;
  }
  // More zeros than a 4-byte prefix holds are leading_zero_8bits. Only the
  // first prefix is read here: every later one was found as the end of the
  // unit before it, and the zeros in front of it were that unit's trailing
  // zeros, so the leading_zero_8bits rule for later units cannot be broken.
  const size_t prefix_len = zeros >= 3 ? 4 : 3;
  if (zeros > 3) sc->consumer.leading_zeros(sc->consumer.ctx, zeros - 3);
  *prefix_at = zeros_in_block + 1 >= prefix_len ? b->bytes + b->pos - prefix_len : nullptr;
  return static_cast<long long>(prefix_len);
}

// The unit ends at the start code whose 0x01 is at block index one_at,
// after zero_run zeros of which the first `carried` lay in earlier blocks
// and the rest right before one_at. Zeros in front of the next prefix are the
// unit's trailing zeros; the prefix is 4 bytes when one or more zeros
// precede its 00 00 01.
long long end_at_start_code(annexb_scanner* sc, size_t span_from, size_t one_at, uint64_t zero_run, uint64_t carried) {
  const uint8_t* bytes = sc->block.bytes;
  const unit_consumer& c = sc->consumer;
  const uint64_t trailing = zero_run >= 3 ? zero_run - 3 : 0;
  const int next_len = zero_run >= 3 ? 4 : 3;
  const auto in_block = static_cast<size_t>(zero_run - carried);
  const size_t data_end = one_at - in_block;
  if (data_end > span_from) c.unit_bytes(c.ctx, bytes + span_from, data_end - span_from);
  const uint64_t trailing_carried = std::min(trailing, carried);
  if (trailing_carried > 0) c.trailing_zeros(c.ctx, nullptr, trailing_carried);
  if (trailing > trailing_carried) c.trailing_zeros(c.ctx, bytes + data_end, trailing - trailing_carried);
  sc->next_prefix_len = next_len;
  sc->next_prefix_at = in_block + 1 >= static_cast<size_t>(next_len) ? bytes + one_at + 1 - next_len : nullptr;
  sc->block.pos = one_at + 1;
  return c.end_unit(c.ctx, true);
}

}  // namespace

bool stops_at_once(stream_failure failure) {
  switch (failure) {
    case FAIL_READ:
    case FAIL_WRITE:
    case FAIL_NO_MEMORY:
    case FAIL_HELD_FULL:
    case FAIL_REFUSED:
      return true;
    case FAIL_NONE:
    case FAIL_CANT_READ_START_CODE:
    case FAIL_NO_START_CODE:
      return false;
  }
  return true;
}

size_t find_unit_end(const byte_search* search, const uint8_t* bytes, size_t from, size_t len, uint64_t* zero_run) {
  size_t i = from;
  for (;;) {
    const size_t pair_at = search->find_boundary_pair(bytes, i, len);
    if (pair_at == len) {
      *zero_run = len > i && bytes[len - 1] == 0 ? 1 : 0;
      return len;
    }
    const size_t after_zeros = search->skip_zeros(bytes, pair_at + 2, len);
    if (after_zeros == len || bytes[after_zeros] == 0x01) {
      *zero_run = after_zeros - pair_at;
      return after_zeros;
    }
    i = after_zeros + 1;
  }
}

bool scanner_init(annexb_scanner* sc, byte_source input, unit_consumer consumer, failure_record* failure) {
  sc->input = input;
  auto* memory = static_cast<uint8_t*>(std::aligned_alloc(INPUT_BLOCK_ALIGNMENT, INPUT_BLOCK_SIZE + 4096));
  sc->block = {memory, memory, 0, 0, 0, false};
  sc->search = best_byte_search();
  sc->consumer = consumer;
  sc->failure = failure;
  return memory != nullptr;
}

const uint8_t* scanner_first_bytes(const annexb_scanner* sc, size_t* len, uint64_t* total) {
  *total = sc->block.offset + sc->block.len;
  *len = sc->block.offset == 0 ? sc->block.len : 0;
  return sc->block.bytes;
}

bool scanner_read_first_bytes(annexb_scanner* sc, first_bytes_fn settled, void* ctx) {
  while (first_block_open(sc) && !sc->source_ended && !settled(ctx, sc->block.bytes, sc->block.len)) {
    if (!sc->consumer.before_refill(sc->consumer.ctx) || read_into_first_block(sc) < 0) return false;
  }
  return true;
}

uint8_t* scanner_trade_block(annexb_scanner* sc, uint8_t* memory) {
  if (first_block_open(sc)) return nullptr;
  uint8_t* const scanned = sc->block.memory;
  // The next refill places the block in the new memory.
  sc->block.memory = memory;
  sc->block.bytes = memory;
  return scanned;
}

void scanner_release(annexb_scanner* sc) {
  std::free(sc->block.memory);
  sc->block.memory = nullptr;
  sc->block.bytes = nullptr;
}

long long scan_unit(annexb_scanner* sc) {
  if (failed(sc)) return UNIT_IO_FAILURE;
  if (sc->exhausted) return 0;
  const unit_consumer& c = sc->consumer;

  int prefix_len = sc->next_prefix_len;
  const uint8_t* prefix_at = sc->next_prefix_at;
  if (prefix_len == 0) {
    const long long r = read_first_prefix(sc, &prefix_at);
    if (r < 0) return r;
    prefix_len = static_cast<int>(r);
  }
  c.begin_unit(c.ctx, prefix_len);
  const auto len = static_cast<size_t>(prefix_len);
  c.unit_bytes(c.ctx, prefix_at != nullptr ? prefix_at : FOUR_BYTE_PREFIX + 4 - len, len);

  input_block* b = &sc->block;
  // Zeros at the end of earlier blocks whose role (payload, trailing zeros
  // or the next prefix) is not known yet.
  uint64_t carried = 0;
  for (;;) {
    if (b->pos == b->len) {
      if (!refill(sc)) return UNIT_IO_FAILURE;
      if (b->ended) {
        // Carried zeros are at the very end of the input.
        sc->exhausted = true;
        const long long r = c.end_unit(c.ctx, false);
        if (carried > 0) c.final_zeros(c.ctx, carried);
        return failed(sc) ? UNIT_IO_FAILURE : r;
      }
    }
    const size_t span_from = b->pos;
    size_t scan_from = span_from;
    if (carried > 0) {
      const size_t non_zero = sc->search->skip_zeros(b->bytes, span_from, b->len);
      const uint64_t zero_run = carried + (non_zero - span_from);
      if (non_zero == b->len) {
        carried = zero_run;
        b->pos = b->len;
        continue;
      }
      if (b->bytes[non_zero] == 0x01 && zero_run >= 2) return end_at_start_code(sc, span_from, non_zero, zero_run, carried);
      c.unit_bytes(c.ctx, nullptr, carried);
      carried = 0;
      scan_from = non_zero + 1;
    }
    uint64_t zero_run = 0;
    const size_t one_at = find_unit_end(sc->search, b->bytes, scan_from, b->len, &zero_run);
    if (one_at < b->len) return end_at_start_code(sc, span_from, one_at, zero_run, 0);
    if (b->len - zero_run > span_from) c.unit_bytes(c.ctx, b->bytes + span_from, b->len - zero_run - span_from);
    carried = zero_run;
    b->pos = b->len;
    if (failed(sc)) return UNIT_IO_FAILURE;
  }
}

}  // namespace annexb
