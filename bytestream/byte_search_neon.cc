// The aarch64 byte searches, with NEON (part of every aarch64 processor).
//
// The boundary-pair search is the one of byte_search_x86.cc: three
// overlapping loads give, for every byte of a step, b[j] | b[j + 1] |
// (b[j + 2] & 0xFE), which is zero exactly where a unit can end; one
// minimum across the step tells whether there is any. NEON has no
// movemask: a compare result narrowed by a shift of four (vshrn) gives a
// 64-bit mask with four bits per byte of a 16-byte vector.
#include <arm_neon.h>

#include "byte_search.h"

namespace annexb {

namespace {

// Four bits per byte of v, which holds 0x00 or 0xFF in each byte.
inline uint64_t nibble_mask(uint8x16_t v) {
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(v), 4)), 0);
}

size_t skip_zeros_neon(const uint8_t* bytes, size_t from, size_t len) {
  size_t j = from;
  for (; j + 16 <= len; j += 16) {
    const uint8x16_t v = vld1q_u8(bytes + j);
    if (vmaxvq_u8(v) != 0) {
      const uint64_t non_zero = nibble_mask(vtstq_u8(v, v));
      return j + static_cast<size_t>(__builtin_ctzll(non_zero) / 4);
    }
  }
  return SCALAR_SEARCH.skip_zeros(bytes, j, len);
}

// Bytes b[j..j+15] | b[j+1..j+16] | (b[j+2..j+17] & 0xFE): zero exactly
// where a zero pair is followed by 0x00 or 0x01.
inline uint8x16_t boundary_bytes(const uint8_t* p, uint8x16_t all_but_low_bit) {
  return vorrq_u8(vorrq_u8(vld1q_u8(p), vld1q_u8(p + 1)), vandq_u8(vld1q_u8(p + 2), all_but_low_bit));
}

size_t find_boundary_pair_neon(const uint8_t* bytes, size_t from, size_t len) {
  const uint8x16_t all_but_low_bit = vdupq_n_u8(0xFE);
  size_t j = from;
  // 64 bytes with no candidate at a time, then 32 to find it.
  for (; j + 64 + 2 <= len; j += 64) {
    const uint8x16_t m =
        vminq_u8(vminq_u8(boundary_bytes(bytes + j, all_but_low_bit), boundary_bytes(bytes + j + 16, all_but_low_bit)),
                 vminq_u8(boundary_bytes(bytes + j + 32, all_but_low_bit), boundary_bytes(bytes + j + 48, all_but_low_bit)));
    if (vminvq_u8(m) == 0) break;
  }
  for (; j + 32 + 2 <= len; j += 32) {
    const uint8x16_t lo = boundary_bytes(bytes + j, all_but_low_bit);
    const uint8x16_t hi = boundary_bytes(bytes + j + 16, all_but_low_bit);
    if (vminvq_u8(vminq_u8(lo, hi)) != 0) continue;
    const uint64_t lo_hits = nibble_mask(vceqzq_u8(lo));
    if (lo_hits != 0) return j + static_cast<size_t>(__builtin_ctzll(lo_hits) / 4);
    return j + 16 + static_cast<size_t>(__builtin_ctzll(nibble_mask(vceqzq_u8(hi))) / 4);
  }
  // The last bytes, whose third byte would lie past the range.
  return SCALAR_SEARCH.find_boundary_pair(bytes, j, len);
}

const byte_search NEON_SEARCH{"neon", find_boundary_pair_neon, skip_zeros_neon};

}  // namespace

int platform_byte_searches(const byte_search* out[PLATFORM_SEARCHES_MAX]) {
  out[0] = &NEON_SEARCH;
  return 1;
}

}  // namespace annexb
