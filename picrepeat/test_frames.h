// Frames for picrepeat's tests, each filled with one letter, so that an
// output can be read back as the letters of the frames it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace picrepeat {

using bytes = std::vector<uint8_t>;

// count frames, frame f filled with the byte value 'a' + f, then extra
// bytes of 'z' (a part of a frame).
inline bytes frames(int count, size_t frame_size, size_t extra = 0) {
  bytes b;
  for (int f = 0; f < count; f++) b.insert(b.end(), frame_size, static_cast<uint8_t>('a' + f));
  b.insert(b.end(), extra, 'z');
  return b;
}

// The letter each frame of b begins with.
inline std::string letters(const bytes& b, size_t frame_size) {
  std::string s;
  for (size_t at = 0; at < b.size(); at += frame_size) s += static_cast<char>(b[at]);
  return s;
}

}  // namespace picrepeat
