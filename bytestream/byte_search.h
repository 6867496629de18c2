// The two byte searches the start code scanner spends its time in, in a
// portable form and in the vector forms the processor may offer.
//
// A unit can end only where two zero bytes are followed by a 0x00 or a
// 0x01: a start code, or the zeros in front of one. In emulation-prevented
// payload 00 00 is common (CABAC data holds thousands of them per megabyte),
// but it is always followed by 0x03 or a byte of 0x04 or more there, so a
// search that stops only at 00 00 00 and 00 00 01 runs at vector speed
// through the whole payload. Long zero runs (trailing zeros, holes of a
// sparse file) go through the zero skip.
//
// Every variant gives the same results as the scalar reference for every
// input; byte_search_test.cc checks each one the machine can run against it.
// The portable and scalar variants are here; the vector ones sit in a file
// per processor family (byte_search_x86.cc, byte_search_neon.cc), which the
// build picks, and best_byte_search() chooses among them once, explicitly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace annexb {

struct byte_search {
  const char* name;
  // Index of the first j in [from, len - 1) with bytes[j] == 0,
  // bytes[j + 1] == 0 and, where j + 2 lies in the range, bytes[j + 2] <= 1;
  // len when there is none. A pair at the very end of the range is
  // reported whatever follows it, for the caller to decide.
  size_t (*find_boundary_pair)(const uint8_t* bytes, size_t from, size_t len);
  // Index of the first non-zero byte in [from, len), or len.
  size_t (*skip_zeros)(const uint8_t* bytes, size_t from, size_t len);
};

// The byte-at-a-time reference.
extern const byte_search SCALAR_SEARCH;
// memchr for the zeros, then a look at their two neighbours: portable C++
// that still runs at the C library's vector speed between zeros.
extern const byte_search PORTABLE_SEARCH;

// The fastest variant this processor runs (the portable one when the build
// forces it with -DPORTABLE_BYTE_SEARCH=ON). Asks the processor each time it
// is called; callers keep the pointer.
const byte_search* best_byte_search();

// Every variant this processor runs, the scalar reference first and the
// fastest last; *count is set to their number.
const byte_search* const* runnable_byte_searches(int* count);

// The vector variants of this build's processor family that this processor
// runs, slowest first: up to PLATFORM_SEARCHES_MAX of them are stored in
// out, and their number is returned. Defined by the platform file the build
// picks.
constexpr int PLATFORM_SEARCHES_MAX = 4;
int platform_byte_searches(const byte_search* out[PLATFORM_SEARCHES_MAX]);

}  // namespace annexb
