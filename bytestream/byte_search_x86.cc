// The x86-64 byte searches: SSE2 (part of x86-64), AVX2, and AVX-512BW where
// the compiler has it (HAVE_AVX512BW_SEARCH, set by the build).
//
// The boundary-pair searches test the condition itself, for every byte of a
// step at once: from three overlapping loads at j, j + 1 and j + 2,
//
//   (b[j] | b[j + 1] | (b[j + 2] & 0xFE)) == 0
//
// holds exactly where a zero pair is followed by 0x00 or 0x01. A step with
// no such byte, nearly every step of a stream, costs the loads (from L1), an
// OR, an AND, and for each group of vectors (four of SSE2 or AVX2, two of
// AVX-512BW: 64 or 128 bytes) the minimum across them, a compare and one
// well-predicted branch; a step that has one is scanned again in smaller
// steps to find it. (Loading each byte once and carrying zero masks across
// steps was measured slower; the README's Performance section has the
// figures, and bench/search_speed times the variants here.) The last bytes
// of the range, whose third byte would lie past it, go to the scalar
// search, which reports a pair at the very end as the contract says.
#include <immintrin.h>

#include "byte_search.h"

namespace annexb {

namespace {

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

// Bytes b[j..j+15] | b[j+1..j+16] | (b[j+2..j+17] & 0xFE).
inline __m128i boundary_bytes_sse2(const uint8_t* p, __m128i all_but_low_bit) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
  return _mm_or_si128(_mm_or_si128(a, b), _mm_and_si128(c, all_but_low_bit));
}

size_t find_boundary_pair_sse2(const uint8_t* bytes, size_t from, size_t len) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i all_but_low_bit = _mm_set1_epi8(static_cast<char>(0xFE));
  size_t j = from;
  // 64 bytes with no candidate at a time, then 32 to find it.
  for (; j + 64 + 2 <= len; j += 64) {
    const __m128i m = _mm_min_epu8(
        _mm_min_epu8(boundary_bytes_sse2(bytes + j, all_but_low_bit), boundary_bytes_sse2(bytes + j + 16, all_but_low_bit)),
        _mm_min_epu8(boundary_bytes_sse2(bytes + j + 32, all_but_low_bit),
                     boundary_bytes_sse2(bytes + j + 48, all_but_low_bit)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(m, zero)) != 0) break;
  }
  for (; j + 32 + 2 <= len; j += 32) {
    const __m128i lo = _mm_cmpeq_epi8(boundary_bytes_sse2(bytes + j, all_but_low_bit), zero);
    const __m128i hi = _mm_cmpeq_epi8(boundary_bytes_sse2(bytes + j + 16, all_but_low_bit), zero);
    const auto hits = static_cast<uint32_t>(_mm_movemask_epi8(lo)) | static_cast<uint32_t>(_mm_movemask_epi8(hi)) << 16;
    if (hits != 0) return j + static_cast<size_t>(__builtin_ctz(hits));
  }
  return SCALAR_SEARCH.find_boundary_pair(bytes, j, len);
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

__attribute__((target("avx2"))) inline __m256i boundary_bytes_avx2(const uint8_t* p, __m256i all_but_low_bit) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
  return _mm256_or_si256(_mm256_or_si256(a, b), _mm256_and_si256(c, all_but_low_bit));
}

__attribute__((target("avx2"))) size_t find_boundary_pair_avx2(const uint8_t* bytes, size_t from, size_t len) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i all_but_low_bit = _mm256_set1_epi8(static_cast<char>(0xFE));
  size_t j = from;
  // 128 bytes with no candidate at a time, one test for four vectors, then
  // 64 to find it.
  for (; j + 128 + 2 <= len; j += 128) {
    const __m256i m = _mm256_min_epu8(_mm256_min_epu8(boundary_bytes_avx2(bytes + j, all_but_low_bit),
                                                      boundary_bytes_avx2(bytes + j + 32, all_but_low_bit)),
                                      _mm256_min_epu8(boundary_bytes_avx2(bytes + j + 64, all_but_low_bit),
                                                      boundary_bytes_avx2(bytes + j + 96, all_but_low_bit)));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, zero)) != 0) break;
  }
  for (; j + 64 + 2 <= len; j += 64) {
    const __m256i lo = _mm256_cmpeq_epi8(boundary_bytes_avx2(bytes + j, all_but_low_bit), zero);
    const __m256i hi = _mm256_cmpeq_epi8(boundary_bytes_avx2(bytes + j + 32, all_but_low_bit), zero);
    const __m256i any = _mm256_or_si256(lo, hi);
    if (_mm256_testz_si256(any, any)) continue;
    const uint64_t hits = static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
                          static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
    return j + static_cast<size_t>(__builtin_ctzll(hits));
  }
  return SCALAR_SEARCH.find_boundary_pair(bytes, j, len);
}

#if HAVE_AVX512BW_SEARCH
// The masks come straight from the compares, and one ternary-logic
// instruction ORs the three loads.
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
  const __m512i all_but_low_bit = _mm512_set1_epi8(static_cast<char>(0xFE));
  size_t j = from;
  // 128 bytes with no candidate at a time, then 64 to find it.
  for (; j + 128 + 2 <= len; j += 128) {
    const __m512i lo = _mm512_ternarylogic_epi32(_mm512_loadu_si512(bytes + j), _mm512_loadu_si512(bytes + j + 1),
                                                 _mm512_and_si512(_mm512_loadu_si512(bytes + j + 2), all_but_low_bit), 0xFE);
    const __m512i hi = _mm512_ternarylogic_epi32(_mm512_loadu_si512(bytes + j + 64), _mm512_loadu_si512(bytes + j + 65),
                                                 _mm512_and_si512(_mm512_loadu_si512(bytes + j + 66), all_but_low_bit), 0xFE);
    const __m512i m = _mm512_min_epu8(lo, hi);
    if (_mm512_testn_epi8_mask(m, m) != 0) break;
  }
  for (; j + 64 + 2 <= len; j += 64) {
    const __m512i a = _mm512_loadu_si512(bytes + j);
    const __m512i b = _mm512_loadu_si512(bytes + j + 1);
    const __m512i c = _mm512_and_si512(_mm512_loadu_si512(bytes + j + 2), all_but_low_bit);
    const __m512i any = _mm512_ternarylogic_epi32(a, b, c, 0xFE);  // a | b | c
    const uint64_t hits = _mm512_testn_epi8_mask(any, any);
    if (hits != 0) return j + static_cast<size_t>(__builtin_ctzll(hits));
  }
  return SCALAR_SEARCH.find_boundary_pair(bytes, j, len);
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
  if (__builtin_cpu_supports("avx512bw")) out[count++] = &AVX512_SEARCH;
#endif
  return count;
}

}  // namespace annexb
