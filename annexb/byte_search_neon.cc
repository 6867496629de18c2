// The aarch64 byte searches, with NEON (part of every aarch64 processor).
//
// NEON has no movemask: a compare result narrowed by a shift of four
// (vshrn) gives a 64-bit mask with four bits per byte of a 16-byte vector,
// and the masks are shifted by four bits per byte. The boundary-pair search
// is the one of byte_search_x86.cc on those masks: a pair at p ends a unit
// candidate at e = p + 2 when byte e is 0 or 1 and bytes e - 1 and e - 2
// are zero, the zero mask of the vector before carrying pairs across its
// edge. Runs of 64 bytes with no zero at all are skipped with one minimum.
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

size_t find_boundary_pair_neon(const uint8_t* bytes, size_t from, size_t len) {
  const uint8x16_t one = vdupq_n_u8(1);
  uint64_t zeros_before = 0;  // four bits per byte of the last vector looked at
  size_t j = from;
  for (; j + 64 <= len; j += 64) {
    uint8x16_t v[4] = {vld1q_u8(bytes + j), vld1q_u8(bytes + j + 16), vld1q_u8(bytes + j + 32), vld1q_u8(bytes + j + 48)};
    if (vminvq_u8(vminq_u8(vminq_u8(v[0], v[1]), vminq_u8(v[2], v[3]))) != 0 && zeros_before == 0) continue;
    for (int k = 0; k < 4; k++) {
      const uint64_t zeros = nibble_mask(vceqzq_u8(v[k]));
      const uint64_t low = nibble_mask(vcleq_u8(v[k], one));
      const uint64_t ends = low & (zeros << 4 | zeros_before >> 60) & (zeros << 8 | zeros_before >> 56);
      if (ends != 0) return j + static_cast<size_t>(16 * k + __builtin_ctzll(ends) / 4) - 2;
      zeros_before = zeros;
    }
  }
  // Pairs that start in the last two bytes looked at have their third byte
  // past them.
  return SCALAR_SEARCH.find_boundary_pair(bytes, j >= from + 2 ? j - 2 : from, len);
}

const byte_search NEON_SEARCH{"neon", find_boundary_pair_neon, skip_zeros_neon};

}  // namespace

int platform_byte_searches(const byte_search* out[PLATFORM_SEARCHES_MAX]) {
  out[0] = &NEON_SEARCH;
  return 1;
}

}  // namespace annexb
