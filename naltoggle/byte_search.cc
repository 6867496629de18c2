#include "byte_search.h"

#include <cstring>

#if defined(__x86_64__) && !defined(PORTABLE_BYTE_SEARCH)
#define HAVE_X86_SEARCH 1
#include <immintrin.h>
#endif

namespace naltoggle {

namespace {

size_t find_zero_pair_scalar(const uint8_t* bytes, size_t from, size_t len) {
  for (size_t j = from; j + 1 < len; j++) {
    if (bytes[j] == 0 && bytes[j + 1] == 0) return j;
  }
  return len;
}

size_t skip_zeros_scalar(const uint8_t* bytes, size_t from, size_t len) {
  size_t j = from;
  while (j < len && bytes[j] == 0) j++;
  return j;
}

// Portable and still fast: the C library's memchr is vectorised on every
// processor it supports, and in NAL payload a zero byte comes about once in
// 256, each looked at with its neighbour.
size_t find_zero_pair_portable(const uint8_t* bytes, size_t from, size_t len) {
  size_t j = from;
  while (j + 1 < len) {
    const void* zero = std::memchr(bytes + j, 0, len - 1 - j);
    if (zero == nullptr) return len;
    const auto at = static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes);
    if (bytes[at + 1] == 0) return at;
    j = at + 2;  // bytes[at + 1] is not zero, so no pair starts there
  }
  return len;
}

// Eight bytes at a time through a zero run.
size_t skip_zeros_portable(const uint8_t* bytes, size_t from, size_t len) {
  size_t j = from;
  for (; j + 8 <= len; j += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + j, sizeof word);
    if (word != 0) break;
  }
  return skip_zeros_scalar(bytes, j, len);
}

#if HAVE_X86_SEARCH
// SSE2 is part of x86-64.
size_t skip_zeros_sse2(const uint8_t* bytes, size_t from, size_t len) {
  const __m128i zero = _mm_setzero_si128();
  size_t j = from;
  for (; j + 16 <= len; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j));
    const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    if (zeros != 0xFFFF) return j + static_cast<size_t>(__builtin_ctz(~zeros));
  }
  return skip_zeros_scalar(bytes, j, len);
}

// Both x86 searches load each byte once: the zero mask of 32 or 64 bytes,
// shifted by one and ANDed with itself, marks the second byte of every zero
// pair; the top bit of the last mask is carried in, so that a pair across
// two steps is found too.
size_t find_zero_pair_sse2(const uint8_t* bytes, size_t from, size_t len) {
  const __m128i zero = _mm_setzero_si128();
  uint32_t carry = 0;  // 1 when bytes[j - 1] is zero
  size_t j = from;
  for (; j + 32 <= len; j += 32) {
    const auto* p = reinterpret_cast<const __m128i*>(bytes + j);
    const __m128i low = _mm_cmpeq_epi8(_mm_loadu_si128(p), zero);
    const __m128i high = _mm_cmpeq_epi8(_mm_loadu_si128(p + 1), zero);
    if (_mm_movemask_epi8(_mm_or_si128(low, high)) == 0 && carry == 0) continue;
    const uint32_t zeros = static_cast<uint32_t>(_mm_movemask_epi8(low)) |
                           static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16;
    const uint32_t pair_ends = zeros & ((zeros << 1) | carry);
    if (pair_ends != 0) return j + static_cast<size_t>(__builtin_ctz(pair_ends)) - 1;
    carry = zeros >> 31;
  }
  return find_zero_pair_scalar(bytes, j - carry, len);
}

__attribute__((target("avx2"))) size_t skip_zeros_avx2(const uint8_t* bytes, size_t from, size_t len) {
  size_t j = from;
  for (; j + 32 <= len; j += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + j));
    if (!_mm256_testz_si256(v, v)) {
      const auto zeros = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
      return j + static_cast<size_t>(__builtin_ctz(~zeros));
    }
  }
  return skip_zeros_sse2(bytes, j, len);
}

// 64 bytes a step, as one 64-bit mask.
__attribute__((target("avx2"))) size_t find_zero_pair_avx2(const uint8_t* bytes, size_t from, size_t len) {
  const __m256i zero = _mm256_setzero_si256();
  uint64_t carry = 0;  // 1 when bytes[j - 1] is zero
  size_t j = from;
  for (; j + 64 <= len; j += 64) {
    const auto* p = reinterpret_cast<const __m256i*>(bytes + j);
    const __m256i low = _mm256_cmpeq_epi8(_mm256_loadu_si256(p), zero);
    const __m256i high = _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 1), zero);
    if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high)) && carry == 0) continue;
    const uint64_t zeros = static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
                           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32;
    const uint64_t pair_ends = zeros & ((zeros << 1) | carry);
    if (pair_ends != 0) return j + static_cast<size_t>(__builtin_ctzll(pair_ends)) - 1;
    carry = zeros >> 63;
  }
  return find_zero_pair_sse2(bytes, j - carry, len);
}

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

const byte_search PORTABLE_SEARCH{"portable", find_zero_pair_portable, skip_zeros_portable};
#if HAVE_X86_SEARCH
const byte_search SSE2_SEARCH{"sse2", find_zero_pair_sse2, skip_zeros_sse2};
const byte_search AVX2_SEARCH{"avx2", find_zero_pair_avx2, skip_zeros_avx2};
#endif

}  // namespace

const byte_search SCALAR_SEARCH{"scalar", find_zero_pair_scalar, skip_zeros_scalar};

const byte_search* best_byte_search() {
#if HAVE_X86_SEARCH
  return has_avx2() ? &AVX2_SEARCH : &SSE2_SEARCH;
#else
  return &PORTABLE_SEARCH;
#endif
}

const byte_search* const* runnable_byte_searches(int* count) {
#if HAVE_X86_SEARCH
  static const byte_search* const with_avx2[] = {&SCALAR_SEARCH, &PORTABLE_SEARCH, &SSE2_SEARCH, &AVX2_SEARCH};
  *count = has_avx2() ? 4 : 3;
  return with_avx2;
#else
  static const byte_search* const portable_only[] = {&SCALAR_SEARCH, &PORTABLE_SEARCH};
  *count = 2;
  return portable_only;
#endif
}

}  // namespace naltoggle
