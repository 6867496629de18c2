#include "rbsp.h"

namespace annexb {

size_t unescape_rbsp(const uint8_t* payload, size_t len, uint8_t* out, size_t out_cap) {
  size_t n = 0;
  int zeros = 0;
  for (size_t i = 0; i < len && n < out_cap; i++) {
    const uint8_t b = payload[i];
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out[n++] = b;
  }
  return n;
}

bit_reader make_bit_reader(const uint8_t* data, size_t len) { return {data, len, 0, false}; }

uint32_t read_bits(bit_reader* r, int count) {
  uint32_t value = 0;
  for (int k = 0; k < count; k++) {
    uint32_t bit = 0;
    if (r->bit < r->len * 8) {
      bit = static_cast<uint32_t>(r->data[r->bit / 8]) >> (7 - r->bit % 8) & 1u;
    } else {
      r->overrun = true;
    }
    r->bit++;
    value = value << 1 | bit;
  }
  return value;
}

bool read_flag(bit_reader* r) { return read_bits(r, 1) != 0; }

uint32_t read_ue(bit_reader* r) {
  int leading_zeros = 0;
  while (!read_flag(r)) {
    if (r->overrun || ++leading_zeros > 31) {
      r->overrun = true;
      return 0;
    }
  }
  if (leading_zeros == 0) return 0;
  return (1u << leading_zeros) - 1 + read_bits(r, leading_zeros);
}

int32_t read_se(bit_reader* r) {
  const uint32_t k = read_ue(r);
  const auto magnitude = static_cast<int32_t>((k + 1) / 2);
  return k % 2 == 1 ? magnitude : -magnitude;
}

sei_messages start_sei_messages(const uint8_t* rbsp, size_t len, bool whole) {
  size_t limit = len;
  if (whole) {
    while (limit > 0 && rbsp[limit - 1] == 0) limit--;
    if (limit > 0 && rbsp[limit - 1] == 0x80) limit--;
  }
  return {rbsp, limit, 0, whole};
}

sei_next next_sei_message(sei_messages* m, size_t* type, const uint8_t** payload, size_t* size) {
  if (m->at >= m->limit) return m->whole ? SEI_NO_MORE_MESSAGES : SEI_MESSAGE_PAST_END;
  const uint8_t* rbsp = m->rbsp;
  size_t at = m->at;
  size_t t = 0;
  while (at < m->limit && rbsp[at] == 0xFF) t += rbsp[at++];
  if (at >= m->limit) return SEI_MESSAGE_PAST_END;
  t += rbsp[at++];
  size_t s = 0;
  while (at < m->limit && rbsp[at] == 0xFF) s += rbsp[at++];
  if (at >= m->limit) return SEI_MESSAGE_PAST_END;
  s += rbsp[at++];
  if (s > m->limit - at) return SEI_MESSAGE_PAST_END;
  *type = t;
  *size = s;
  *payload = rbsp + at;
  m->at = at + s;
  return SEI_NEXT_MESSAGE;
}

}  // namespace annexb
