#include "byte_search.h"

#include <cstring>

namespace annexb {

namespace {

size_t find_boundary_pair_scalar(const uint8_t* bytes, size_t from, size_t len) {
  for (size_t j = from; j + 1 < len; j++) {
    if (bytes[j] == 0 && bytes[j + 1] == 0 && (j + 2 == len || bytes[j + 2] <= 1)) return j;
  }
  return len;
}

size_t skip_zeros_scalar(const uint8_t* bytes, size_t from, size_t len) {
  size_t j = from;
  while (j < len && bytes[j] == 0) j++;
  return j;
}

// The C library's memchr is vectorised on every processor it supports, and
// in NAL payload a zero byte comes about once in 256; each is looked at with
// its two neighbours before memchr is called again.
size_t find_boundary_pair_portable(const uint8_t* bytes, size_t from, size_t len) {
  size_t j = from;
  while (j + 1 < len) {
    const void* zero = std::memchr(bytes + j, 0, len - 1 - j);
    if (zero == nullptr) return len;
    const auto at = static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes);
    if (bytes[at + 1] != 0) {
      j = at + 2;  // no pair starts at at or at + 1
    } else if (at + 2 == len || bytes[at + 2] <= 1) {
      return at;
    } else {
      j = at + 3;  // bytes[at + 2] is 2 or more: no pair starts at at + 1 or at + 2
    }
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

}  // namespace

const byte_search SCALAR_SEARCH{"scalar", find_boundary_pair_scalar, skip_zeros_scalar};
const byte_search PORTABLE_SEARCH{"portable", find_boundary_pair_portable, skip_zeros_portable};

const byte_search* const* runnable_byte_searches(int* count) {
  // The processor does not change while the program runs.
  static const byte_search* variants[2 + PLATFORM_SEARCHES_MAX];
  static int variant_count = 0;
  if (variant_count == 0) {
    variants[0] = &SCALAR_SEARCH;
    variants[1] = &PORTABLE_SEARCH;
    variant_count = 2 + platform_byte_searches(variants + 2);
  }
  *count = variant_count;
  return variants;
}

const byte_search* best_byte_search() {
  const byte_search* platform[PLATFORM_SEARCHES_MAX];
  const int count = platform_byte_searches(platform);
  return count > 0 ? platform[count - 1] : &PORTABLE_SEARCH;
}

}  // namespace annexb
