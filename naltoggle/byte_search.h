// The two byte searches the start code scanner spends its time in, in a
// portable form and in the vector forms the processor may offer.
//
// In emulation-prevented NAL payload two zero bytes in a row occur only in
// front of 0x03 or in a start code, so a search for a zero pair runs at
// vector speed through almost all of a stream; long zero runs (trailing
// zeros, holes of a sparse file) go through the zero skip.
//
// Every variant gives the same results as the scalar reference for every
// input; byte_search_test.cc checks each one the machine can run against it.
// The variant used is chosen once, explicitly, by best_byte_search().
#pragma once

#include <cstddef>
#include <cstdint>

namespace naltoggle {

struct byte_search {
  const char* name;
  // Index of the first j in [from, len - 1) with bytes[j] == 0 and
  // bytes[j + 1] == 0, or len when there is none.
  size_t (*find_zero_pair)(const uint8_t* bytes, size_t from, size_t len);
  // Index of the first non-zero byte in [from, len), or len.
  size_t (*skip_zeros)(const uint8_t* bytes, size_t from, size_t len);
};

// The byte-at-a-time reference.
extern const byte_search SCALAR_SEARCH;

// The fastest variant this processor runs (the portable one when the build
// forces it with -DPORTABLE_BYTE_SEARCH=ON). Asks the processor each time it
// is called; callers keep the pointer.
const byte_search* best_byte_search();

// Every variant this processor runs, the scalar reference first; *count is
// set to their number.
const byte_search* const* runnable_byte_searches(int* count);

}  // namespace naltoggle
