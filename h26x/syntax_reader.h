// The range-checked reading that the header readers (h264_syntax.cc,
// h265_syntax.cc) share, for their sources only: a bit reader that also
// notes a value read outside the range the standard gives it. Such a value
// is returned as 0 and makes the unit unreadable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rbsp.h"

namespace annexb {

struct syntax_reader {
  bit_reader bits;
  bool out_of_range;
};

inline syntax_reader make_syntax_reader(const uint8_t* data, size_t len) { return {make_bit_reader(data, len), false}; }

inline bool fails(const syntax_reader& r) { return r.bits.overrun || r.out_of_range; }

// A ue(v) code cut short reads as no more than it holds (its missing bits
// as zeros), and so within its range when the whole code was.
inline uint32_t ue_to(syntax_reader* r, uint32_t max) {
  const uint32_t value = read_ue(&r->bits);
  if (value <= max) return value;
  r->out_of_range = true;
  return 0;
}

// An se(v) code cut short may read as the other sign, one more: -128 as
// 128. So a value read past the end is no fault; the overrun says what
// happened there.
inline int32_t se_in(syntax_reader* r, int32_t min, int32_t max) {
  const int32_t value = read_se(&r->bits);
  if (value >= min && value <= max) return value;
  if (!r->bits.overrun) r->out_of_range = true;
  return 0;
}

// se(v) values whose range is all that se(v) codes in 32 bits, -2^31 + 1 to
// 2^31 - 1.
inline int32_t se_any(syntax_reader* r) { return read_se(&r->bits); }

// ue(v) values read past, whatever they hold.
inline void skip_ue(syntax_reader* r) { read_ue(&r->bits); }

inline bool flag(syntax_reader* r) { return read_flag(&r->bits); }
inline uint32_t bits(syntax_reader* r, int count) { return read_bits(&r->bits, count); }

}  // namespace annexb
