#include "unit_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace naltoggle {

namespace {

// 00 00 00 01; its last three bytes are the 3-byte prefix. Used for a prefix
// that straddled a block edge and so is no longer in the block.
const uint8_t FOUR_BYTE_PREFIX[4] = {0, 0, 0, 1};

// Source of written zero runs that were carried across block edges as counts.
constexpr size_t ZERO_CHUNK = 64 * 1024;
const uint8_t ZEROS[ZERO_CHUNK] = {};

// Longest listing line: "nalu " + 20 digits + ", " + 20 digits + " bytes\n".
constexpr size_t LISTING_LINE_MAX = 64;

// Index of the first j in [from, len - 1) with b[j] == 0 and b[j + 1] == 0,
// or len. In emulation-prevented payload two zeros in a row only occur in
// front of 0x03 or in a start code, so hits are rare and the search runs at
// vector speed.
size_t find_zero_pair_scalar(const uint8_t* b, size_t from, size_t len) {
  for (size_t j = from; j + 1 < len; j++) {
    if (b[j] == 0 && b[j + 1] == 0) return j;
  }
  return len;
}

// Index of the first non-zero byte in [from, len), or len. Long zero runs
// (trailing zeros, or holes of a sparse file) pass through here.
size_t skip_zeros_scalar(const uint8_t* b, size_t from, size_t len) {
  size_t j = from;
  while (j < len && b[j] == 0) j++;
  return j;
}

// SSE2 is part of x86-64; AVX2 is chosen at run time where the processor has
// it.
#if defined(__x86_64__)
size_t skip_zeros_sse2(const uint8_t* b, size_t j, size_t len) {
  const __m128i zero = _mm_setzero_si128();
  while (j + 16 <= len) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
    const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    if (zeros != 0xFFFF) return j + static_cast<size_t>(__builtin_ctz(~zeros));
    j += 16;
  }
  return skip_zeros_scalar(b, j, len);
}

__attribute__((target("avx2"))) size_t skip_zeros_avx2(const uint8_t* b, size_t j, size_t len) {
  while (j + 32 <= len) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
    if (!_mm256_testz_si256(v, v)) {
      const auto zeros = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
      return j + static_cast<size_t>(__builtin_ctz(~zeros));
    }
    j += 32;
  }
  return skip_zeros_sse2(b, j, len);
}

size_t find_zero_pair_sse2(const uint8_t* b, size_t j, size_t len) {
  const __m128i zero = _mm_setzero_si128();
  while (j + 17 <= len) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j + 1));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(here, next), zero));
    if (mask != 0) return j + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    j += 16;
  }
  return find_zero_pair_scalar(b, j, len);
}

// 64 bytes a step: the search is most of the program's own CPU time.
__attribute__((target("avx2"))) size_t find_zero_pair_avx2(const uint8_t* b, size_t j, size_t len) {
  const __m256i zero = _mm256_setzero_si256();
  while (j + 65 <= len) {
    const auto* p = b + j;
    const __m256i low = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)));
    const __m256i high = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 33)));
    const __m256i low_hits = _mm256_cmpeq_epi8(low, zero);
    const __m256i high_hits = _mm256_cmpeq_epi8(high, zero);
    const __m256i any = _mm256_or_si256(low_hits, high_hits);
    if (!_mm256_testz_si256(any, any)) {
      const auto low_mask = static_cast<unsigned>(_mm256_movemask_epi8(low_hits));
      if (low_mask != 0) return j + static_cast<size_t>(__builtin_ctz(low_mask));
      const auto high_mask = static_cast<unsigned>(_mm256_movemask_epi8(high_hits));
      return j + 32 + static_cast<size_t>(__builtin_ctz(high_mask));
    }
    j += 64;
  }
  return find_zero_pair_sse2(b, j, len);
}

using byte_search = size_t (*)(const uint8_t*, size_t, size_t);
bool has_avx2() {
  __builtin_cpu_init();  // runs from a static initializer
  return __builtin_cpu_supports("avx2");
}
const bool HAS_AVX2 = has_avx2();
const byte_search find_zero_pair = HAS_AVX2 ? find_zero_pair_avx2 : find_zero_pair_sse2;
const byte_search skip_zeros = HAS_AVX2 ? skip_zeros_avx2 : skip_zeros_sse2;
#else
const auto find_zero_pair = find_zero_pair_scalar;
const auto skip_zeros = skip_zeros_scalar;
#endif

void fail(filter_state* fs, filter_failure failure, int err) {
  if (fs->failure != FAIL_NONE) return;
  fs->failure = failure;
  fs->failure_errno = err;
}

// Queues a piece for the output, merging it with the previous one when the
// two are adjacent in memory (consecutive spans of one block).
void emit(filter_state* fs, const uint8_t* data, uint64_t size) {
  while (size > 0 && fs->failure == FAIL_NONE) {
    const uint8_t* piece = data != nullptr ? data : ZEROS;
    const size_t n = data != nullptr ? static_cast<size_t>(size)
                                     : static_cast<size_t>(std::min<uint64_t>(size, ZERO_CHUNK));
    iovec* last = fs->queue_count > 0 ? &fs->queue[fs->queue_count - 1] : nullptr;
    if (data != nullptr && last != nullptr &&
        static_cast<const uint8_t*>(last->iov_base) + last->iov_len == piece) {
      last->iov_len += n;
    } else {
      if (fs->queue_count == OUTPUT_QUEUE_ENTRIES && !filter_flush(fs)) return;
      fs->queue[fs->queue_count++] = iovec{const_cast<uint8_t*>(piece), n};
    }
    size -= n;
    if (data != nullptr) data += n;
  }
}

// Copies the held pieces of the open unit into the hold buffer, after
// flushing, so that no queued piece points into the hold buffer while it
// moves or changes.
bool compact_held(filter_state* fs) {
  if (!filter_flush(fs)) return false;
  for (int p = 0; p < fs->held_count; p++) {
    const span_piece piece = fs->held[p];
    if (piece.size > fs->hold_capacity - fs->hold_len) {
      size_t capacity = std::max<size_t>(fs->hold_capacity, 4096);
      while (capacity - fs->hold_len < piece.size) {
        if (capacity > SIZE_MAX / 2) {
          fail(fs, FAIL_NO_MEMORY, 0);
          return false;
        }
        capacity *= 2;
      }
      auto* grown = static_cast<uint8_t*>(std::realloc(fs->hold, capacity));
      if (grown == nullptr) {
        fail(fs, FAIL_NO_MEMORY, 0);
        return false;
      }
      fs->hold = grown;
      fs->hold_capacity = capacity;
    }
    const size_t n = static_cast<size_t>(piece.size);
    if (piece.data != nullptr) {
      std::memcpy(fs->hold + fs->hold_len, piece.data, n);
    } else {
      std::memset(fs->hold + fs->hold_len, 0, n);
    }
    fs->hold_len += n;
  }
  fs->held_count = 0;
  return true;
}

// Ends the open fate of the unit: its held bytes are written or dropped.
void release_held(filter_state* fs, bool write) {
  if (write) {
    emit(fs, fs->hold, fs->hold_len);
    for (int p = 0; p < fs->held_count; p++) emit(fs, fs->held[p].data, fs->held[p].size);
  }
  fs->hold_len = 0;
  fs->held_count = 0;
}

// Decides, from what is known of the unit's first bytes, whether it will be
// written. A unit that is not a marker is written under the selection in
// force. A marker is written under the selection it sets when it ends at a
// start code, but under the one in force when it is the last unit of the
// input; while those differ, its fate stays open until it ends.
unit_fate decide_fate(const filter_state* fs) {
  if (fs->gate.selection >= SEL_LATCHED) return FATE_WRITE;
  const bool written_now = fs->gate.selection != SEL_DROP;
  if (!may_be_switch_marker(fs->head, fs->head_len)) return written_now ? FATE_WRITE : FATE_DROP;
  if (fs->head_len < MARKER_HEAD_SIZE) return FATE_OPEN;
  gate_state after = fs->gate;
  update_selection(&after, fs->head);
  const bool written_later = after.selection != SEL_DROP;
  if (written_now != written_later) return FATE_OPEN;
  return written_now ? FATE_WRITE : FATE_DROP;
}

void place_piece(filter_state* fs, const uint8_t* data, uint64_t size) {
  if (size == 0) return;
  if (fs->fate == FATE_WRITE) {
    emit(fs, data, size);
  } else if (fs->fate == FATE_OPEN) {
    if (fs->held_count == HELD_PIECES && !compact_held(fs)) return;
    fs->held[fs->held_count++] = span_piece{data, size};
  }
}

// Adds bytes to the span of the unit being read (data == nullptr: zeros).
void take_span(filter_state* fs, const uint8_t* data, uint64_t size) {
  fs->span_len += size;
  while (fs->fate == FATE_OPEN && fs->head_len < MARKER_HEAD_SIZE && size > 0) {
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>(size, static_cast<uint64_t>(MARKER_HEAD_SIZE - fs->head_len)));
    if (data != nullptr) std::memcpy(fs->head + fs->head_len, data, n);
    fs->head_len += static_cast<int>(n);
    place_piece(fs, data, n);
    size -= n;
    if (data != nullptr) data += n;
    fs->fate = decide_fate(fs);
    if (fs->fate != FATE_OPEN) release_held(fs, fs->fate == FATE_WRITE);
  }
  place_piece(fs, data, size);
}

void begin_unit(filter_state* fs, int prefix_len, const uint8_t* prefix_at) {
  std::memset(fs->head, 0, sizeof fs->head);
  fs->head_len = 0;
  fs->span_len = 0;
  fs->fate = FATE_OPEN;
  const auto len = static_cast<size_t>(prefix_len);
  take_span(fs, prefix_at != nullptr ? prefix_at : FOUR_BYTE_PREFIX + 4 - len, len);
}

long long end_unit(filter_state* fs, bool at_start_code) {
  // The gate sees the span's first seven bytes; past a shorter span they are
  // the zeros of the next prefix, as head holds them.
  if (at_start_code) update_selection(&fs->gate, fs->head);
  const bool written = fs->gate.selection != SEL_DROP;
  if (fs->fate == FATE_OPEN) release_held(fs, written);
  fs->fate = FATE_DROP;
  if (written) {
    char line[LISTING_LINE_MAX];
    const int n = std::snprintf(line, sizeof line, "nalu %lld, %llu bytes\n", fs->unit_count,
                                static_cast<unsigned long long>(fs->span_len));
    filter_print(fs, line, static_cast<size_t>(n));
  }
  if (at_start_code) {
    fs->unit_count++;
  } else {
    fs->exhausted = true;
  }
  if (fs->failure != FAIL_NONE) return UNIT_IO_FAILURE;
  return static_cast<long long>(fs->span_len);
}

// Reads the next block; the queue is flushed first, since its pieces may
// point into the block.
bool refill(filter_state* fs) {
  if (!filter_flush(fs)) return false;
  if (fs->fate == FATE_OPEN && !compact_held(fs)) return false;
  const long long n = fs->input.read(fs->input.ctx, fs->block, INPUT_BLOCK_SIZE);
  if (n < 0) {
    fail(fs, FAIL_READ, static_cast<int>(-n));
    return false;
  }
  fs->block_pos = 0;
  fs->block_len = static_cast<size_t>(n);
  if (n == 0) fs->input_ended = true;
  return true;
}

// Consumes the zero bytes in front of the first start code and its 0x01.
// Returns the prefix length (3 or 4), or a negative read_unit result.
long long read_first_prefix(filter_state* fs, const uint8_t** prefix_at) {
  uint64_t zeros = 0;
  size_t zeros_in_block = 0;  // the last of them, in the current block
  for (;;) {
    if (fs->block_pos == fs->block_len) {
      if (!refill(fs)) return UNIT_IO_FAILURE;
      if (fs->input_ended) {
        fail(fs, FAIL_CANT_READ_START_CODE, 0);
        return UNIT_FORMAT_VIOLATION;
      }
    }
    const size_t non_zero = skip_zeros(fs->block, fs->block_pos, fs->block_len);
    zeros_in_block = non_zero - fs->block_pos;
    zeros += zeros_in_block;
    fs->block_pos = non_zero;
    if (fs->block_pos < fs->block_len) break;
  }
  const uint8_t first_non_zero = fs->block[fs->block_pos++];
  if (first_non_zero != 0x01 || zeros < 2) {
    fail(fs, FAIL_NO_START_CODE, 0);
    return UNIT_FORMAT_VIOLATION;
  }
  // More zeros than a 4-byte prefix holds are leading_zero_8bits, allowed
  // only before the first unit.
  if (!fs->first_unit && zeros > 3) {
    fail(fs, FAIL_LEADING_ZERO, 0);
    return UNIT_FORMAT_VIOLATION;
  }
  const size_t prefix_len = zeros >= 3 ? 4 : 3;
  *prefix_at = zeros_in_block + 1 >= prefix_len ? fs->block + fs->block_pos - prefix_len : nullptr;
  return static_cast<long long>(prefix_len);
}

// The unit ends at the start code whose 0x01 is block[k], after zero_run
// zeros of which the first `carried` lay in earlier blocks and the rest at
// block[k - (zero_run - carried), k). Zeros in front of the next prefix are
// the unit's trailing zeros; the prefix is 4 bytes when one or more zeros
// precede its 00 00 01.
long long end_at_start_code(filter_state* fs, size_t span_from, size_t k, uint64_t zero_run,
                            uint64_t carried) {
  const uint8_t* b = fs->block;
  const uint64_t trailing = zero_run >= 3 ? zero_run - 3 : 0;
  const int next_len = zero_run >= 3 ? 4 : 3;
  const auto in_block = static_cast<size_t>(zero_run - carried);
  const size_t data_end = k - in_block;
  take_span(fs, b + span_from, data_end - span_from);
  const uint64_t trailing_carried = std::min(trailing, carried);
  take_span(fs, nullptr, trailing_carried);
  take_span(fs, b + data_end, trailing - trailing_carried);
  fs->next_prefix_len = next_len;
  fs->next_prefix_at =
      in_block + 1 >= static_cast<size_t>(next_len) ? b + k + 1 - next_len : nullptr;
  fs->block_pos = k + 1;
  return end_unit(fs, true);
}

}  // namespace

bool find_start_code(const uint8_t* p, int zeros) {
  for (int z = 0; z < zeros; z++) {
    if (p[z] != 0) return false;
  }
  return p[zeros] == 0x01;
}

size_t find_unit_end(const uint8_t* b, size_t from, size_t len, uint64_t* zero_run) {
  size_t i = from;
  for (;;) {
    const size_t j = find_zero_pair(b, i, len);
    if (j == len) {
      *zero_run = len > i && b[len - 1] == 0 ? 1 : 0;
      return len;
    }
    const size_t k = skip_zeros(b, j + 2, len);
    if (k == len || b[k] == 0x01) {
      *zero_run = k - j;
      return k;
    }
    i = k + 1;
  }
}

bool filter_init(filter_state* fs, byte_source input, byte_sink output, byte_sink listing,
                 long long mode) {
  std::memset(static_cast<void*>(fs), 0, sizeof *fs);
  fs->input = input;
  fs->output = output;
  fs->listing = listing;
  fs->first_unit = true;
  fs->gate.selection = SEL_UNDECIDED;
  fs->gate.mode = mode;
  fs->fate = FATE_DROP;
  fs->block = static_cast<uint8_t*>(std::malloc(INPUT_BLOCK_SIZE));
  return fs->block != nullptr;
}

void filter_release(filter_state* fs) {
  std::free(fs->block);
  std::free(fs->hold);
  fs->block = nullptr;
  fs->hold = nullptr;
}

bool filter_flush(filter_state* fs) {
  if (is_io_failure(fs->failure)) return false;
  if (fs->queue_count > 0) {
    const int rc = fs->output.write(fs->output.ctx, fs->queue, fs->queue_count);
    fs->queue_count = 0;
    if (rc < 0) {
      fail(fs, FAIL_WRITE_OUTPUT, -rc);
      return false;
    }
  }
  if (fs->listing_len > 0) {
    const iovec text{fs->listing_text, fs->listing_len};
    const int rc = fs->listing.write(fs->listing.ctx, &text, 1);
    fs->listing_len = 0;
    if (rc < 0) fs->listing_errno = -rc;
  }
  return true;
}

bool filter_print(filter_state* fs, const char* text, size_t len) {
  // The listing only reports spans already handed to the output, so when
  // its buffer is full the queued spans are written first.
  while (len > 0 && fs->listing_errno == 0) {
    if (fs->listing_len == LISTING_BUFFER_SIZE && !filter_flush(fs)) return false;
    const size_t n = std::min(len, LISTING_BUFFER_SIZE - fs->listing_len);
    std::memcpy(fs->listing_text + fs->listing_len, text, n);
    fs->listing_len += n;
    text += n;
    len -= n;
  }
  return !is_io_failure(fs->failure);
}

long long read_unit(filter_state* fs) {
  if (fs->failure != FAIL_NONE) return UNIT_IO_FAILURE;
  if (fs->exhausted) return 0;

  int prefix_len = fs->next_prefix_len;
  const uint8_t* prefix_at = fs->next_prefix_at;
  if (prefix_len == 0) {
    const long long r = read_first_prefix(fs, &prefix_at);
    if (r < 0) return r;
    prefix_len = static_cast<int>(r);
  }
  fs->first_unit = false;
  begin_unit(fs, prefix_len, prefix_at);

  // Zeros at the end of earlier blocks whose role (data, trailing zeros or
  // the next prefix) is not known yet.
  uint64_t carried = 0;
  for (;;) {
    if (fs->block_pos == fs->block_len) {
      if (!refill(fs)) return UNIT_IO_FAILURE;
      // Carried zeros are at the very end of the input and are not written.
      if (fs->input_ended) return end_unit(fs, false);
    }
    const uint8_t* b = fs->block;
    const size_t len = fs->block_len;
    const size_t span_from = fs->block_pos;
    size_t scan_from = span_from;
    if (carried > 0) {
      const size_t k = skip_zeros(b, span_from, len);
      const uint64_t zero_run = carried + (k - span_from);
      if (k == len) {
        carried = zero_run;
        fs->block_pos = len;
        continue;
      }
      if (b[k] == 0x01 && zero_run >= 2) return end_at_start_code(fs, span_from, k, zero_run, carried);
      take_span(fs, nullptr, carried);
      carried = 0;
      scan_from = k + 1;
    }
    uint64_t zero_run = 0;
    const size_t k = find_unit_end(b, scan_from, len, &zero_run);
    if (k < len) return end_at_start_code(fs, span_from, k, zero_run, 0);
    take_span(fs, b + span_from, len - zero_run - span_from);
    carried = zero_run;
    fs->block_pos = len;
    if (fs->failure != FAIL_NONE) return UNIT_IO_FAILURE;
  }
}

}  // namespace naltoggle
