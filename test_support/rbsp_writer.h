// The writing side of h26x/rbsp.h for the tests' unit writers
// (h264_units.h, h265_units.h): bits, Exp-Golomb codes and the trailing
// bits of an RBSP, emulation prevention, and the frame of an SEI message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace annexb {

struct bit_writer {
  std::vector<uint8_t> bytes;
  int bits = 0;  // bits used in the last byte

  void put(uint32_t value, int count) {
    for (int k = count - 1; k >= 0; k--) {
      if (bits == 0) bytes.push_back(0);
      bytes.back() = static_cast<uint8_t>(bytes.back() | ((value >> k) & 1u) << (7 - bits));
      bits = (bits + 1) % 8;
    }
  }
  void flag(bool value) { put(value ? 1 : 0, 1); }
  // ue(v) of any 32-bit value; 2^32 - 1 takes 32 leading zeros, one more
  // than a reader accepts.
  void ue(uint32_t value) {
    const uint64_t code = uint64_t{value} + 1;
    int length = 0;
    while ((code >> length) > 1) length++;
    put(0, length);
    put(1, 1);
    put(static_cast<uint32_t>(code - (uint64_t{1} << length)), length);
  }
  void se(int32_t value) {
    const int64_t v = value;
    ue(static_cast<uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
  }
  // rbsp_trailing_bits: the stop bit, then zero bits to the byte boundary.
  // The last byte holds the stop bit, so the unit never ends in a zero byte.
  std::vector<uint8_t> finish() {
    put(1, 1);
    while (bits != 0) put(0, 1);
    return bytes;
  }
};

// Emulation prevention: a 03 before each byte up to 03 that follows two
// zeros.
inline std::vector<uint8_t> escape_rbsp(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  out.reserve(rbsp.size() * 3 / 2);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// An SEI message: payload type and size as 0xFF bytes and a last byte,
// then the payload.
inline std::vector<uint8_t> sei_message(uint32_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  for (; type >= 255; type -= 255) out.push_back(0xFF);
  out.push_back(static_cast<uint8_t>(type));
  size_t size = payload.size();
  for (; size >= 255; size -= 255) out.push_back(0xFF);
  out.push_back(static_cast<uint8_t>(size));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace annexb
