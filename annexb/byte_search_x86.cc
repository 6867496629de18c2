// The x86-64 byte searches: SSE2 (part of x86-64), AVX2, and AVX-512BW where
// the compiler has it (HAVE_AVX512BW_SEARCH, set by the build).
//
// The boundary-pair searches load each byte once. Per step of 64 bytes they
// take two masks, bit k of each for byte j + k: Z, the byte is zero, and L,
// the byte is 0 or 1. A pair at p ends a unit candidate at e = p + 2 when
// L[e], Z[e - 1] and Z[e - 2] hold, so
//
//   M = L & (Z << 1 | Z' >> 63) & (Z << 2 | Z' >> 62)
//
// with Z' the zero mask of the step before, which carries pairs across the
// step's edge. The range's first step has no step before it (Z' = 0), so no
// pair before `from` is found. The last bytes of the range, where the third
// byte of a pair lies past the step, go to the scalar search.
#include <immintrin.h>

#include "byte_search.h"

namespace annexb {

namespace {

size_t find_boundary_pair_tail(const uint8_t* bytes, size_t from, size_t stopped_at, size_t len) {
  // Pairs that start in the last two bytes before stopped_at have their
  // third byte at or past it: not looked at yet.
  return SCALAR_SEARCH.find_boundary_pair(bytes, stopped_at >= from + 2 ? stopped_at - 2 : from, len);
}

// The first index e of a unit candidate's third byte in a step, or 64.
inline int candidate_end(uint64_t zeros, uint64_t low, uint64_t zeros_before) {
  const uint64_t ends = low & (zeros << 1 | zeros_before >> 63) & (zeros << 2 | zeros_before >> 62);
  return ends != 0 ? __builtin_ctzll(ends) : 64;
}

size_t skip_zeros_sse2(const uint8_t* bytes, size_t from, size_t len) {
  const __m128i zero = _mm_setzero_si128();
  size_t j = from;
  for (; j + 16 <= len; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j));
    const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    if (zeros != 0xFFFF) return j + static_cast<size_t>(__builtin_ctz(~zeros));
  }
  return SCALAR_SEARCH.skip_zeros(bytes, j, len);
}

uint64_t movemask64_sse2(__m128i a, __m128i b, __m128i c, __m128i d) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(a))) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(b))) << 16 |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(c))) << 32 |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(d))) << 48;
}

size_t find_boundary_pair_sse2(const uint8_t* bytes, size_t from, size_t len) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i all_but_low_bit = _mm_set1_epi8(static_cast<char>(0xFE));
  uint64_t zeros_before = 0;
  size_t j = from;
  for (; j + 64 <= len; j += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(bytes + j);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
    const __m128i c = _mm_loadu_si128(p + 2), d = _mm_loadu_si128(p + 3);
    const __m128i za = _mm_cmpeq_epi8(a, zero), zb = _mm_cmpeq_epi8(b, zero);
    const __m128i zc = _mm_cmpeq_epi8(c, zero), zd = _mm_cmpeq_epi8(d, zero);
    // Most steps hold no zero at all.
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(za, zb), _mm_or_si128(zc, zd))) == 0 && zeros_before == 0) {
      continue;
    }
    const uint64_t zeros = movemask64_sse2(za, zb, zc, zd);
    const uint64_t low = movemask64_sse2(
        _mm_cmpeq_epi8(_mm_and_si128(a, all_but_low_bit), zero), _mm_cmpeq_epi8(_mm_and_si128(b, all_but_low_bit), zero),
        _mm_cmpeq_epi8(_mm_and_si128(c, all_but_low_bit), zero), _mm_cmpeq_epi8(_mm_and_si128(d, all_but_low_bit), zero));
    const int e = candidate_end(zeros, low, zeros_before);
    if (e < 64) return j + static_cast<size_t>(e) - 2;
    zeros_before = zeros;
  }
  return find_boundary_pair_tail(bytes, from, j, len);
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

__attribute__((target("avx2"))) size_t find_boundary_pair_avx2(const uint8_t* bytes, size_t from, size_t len) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i all_but_low_bit = _mm256_set1_epi8(static_cast<char>(0xFE));
  uint64_t zeros_before = 0;
  size_t j = from;
  for (; j + 64 <= len; j += 64) {
    const auto* p = reinterpret_cast<const __m256i*>(bytes + j);
    const __m256i lo = _mm256_loadu_si256(p), hi = _mm256_loadu_si256(p + 1);
    const __m256i zlo = _mm256_cmpeq_epi8(lo, zero), zhi = _mm256_cmpeq_epi8(hi, zero);
    const __m256i any = _mm256_or_si256(zlo, zhi);
    if (_mm256_testz_si256(any, any) && zeros_before == 0) continue;
    const uint64_t zeros = static_cast<uint32_t>(_mm256_movemask_epi8(zlo)) |
                           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(zhi))) << 32;
    const __m256i llo = _mm256_cmpeq_epi8(_mm256_and_si256(lo, all_but_low_bit), zero);
    const __m256i lhi = _mm256_cmpeq_epi8(_mm256_and_si256(hi, all_but_low_bit), zero);
    const uint64_t low = static_cast<uint32_t>(_mm256_movemask_epi8(llo)) |
                         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(lhi))) << 32;
    const int e = candidate_end(zeros, low, zeros_before);
    if (e < 64) return j + static_cast<size_t>(e) - 2;
    zeros_before = zeros;
  }
  return find_boundary_pair_tail(bytes, from, j, len);
}

#if HAVE_AVX512BW_SEARCH
// Compares give the masks directly, without movemask.
__attribute__((target("avx512f,avx512bw"))) size_t skip_zeros_avx512(const uint8_t* bytes, size_t from, size_t len) {
  size_t j = from;
  for (; j + 64 <= len; j += 64) {
    const __m512i v = _mm512_loadu_si512(bytes + j);
    const uint64_t non_zero = _mm512_test_epi8_mask(v, v);
    if (non_zero != 0) return j + static_cast<size_t>(__builtin_ctzll(non_zero));
  }
  return skip_zeros_avx2(bytes, j, len);
}

__attribute__((target("avx512f,avx512bw"))) size_t find_boundary_pair_avx512(const uint8_t* bytes, size_t from,
                                                                              size_t len) {
  const __m512i one = _mm512_set1_epi8(1);
  uint64_t zeros_before = 0;
  size_t j = from;
  for (; j + 64 <= len; j += 64) {
    const __m512i v = _mm512_loadu_si512(bytes + j);
    const uint64_t zeros = _mm512_testn_epi8_mask(v, v);
    if ((zeros | zeros_before) == 0) continue;
    const uint64_t low = _mm512_cmple_epu8_mask(v, one);
    const int e = candidate_end(zeros, low, zeros_before);
    if (e < 64) return j + static_cast<size_t>(e) - 2;
    zeros_before = zeros;
  }
  return find_boundary_pair_tail(bytes, from, j, len);
}
#endif

const byte_search SSE2_SEARCH{"sse2", find_boundary_pair_sse2, skip_zeros_sse2};
const byte_search AVX2_SEARCH{"avx2", find_boundary_pair_avx2, skip_zeros_avx2};
#if HAVE_AVX512BW_SEARCH
const byte_search AVX512_SEARCH{"avx512bw", find_boundary_pair_avx512, skip_zeros_avx512};
#endif

}  // namespace

int platform_byte_searches(const byte_search* out[PLATFORM_SEARCHES_MAX]) {
  __builtin_cpu_init();
  int count = 0;
  out[count++] = &SSE2_SEARCH;
  if (__builtin_cpu_supports("avx2")) out[count++] = &AVX2_SEARCH;
#if HAVE_AVX512BW_SEARCH
  // The processor's flag is only set when the system saves the vector
  // registers too.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512bw")) out[count++] = &AVX512_SEARCH;
#endif
  return count;
}

}  // namespace annexb
