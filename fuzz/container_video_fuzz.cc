// libFuzzer target: the container reader that tells which video codecs an
// MP4, Matroska or MPEG-TS file's first bytes describe. The input is those
// bytes, in a buffer of their own size, so that a read past them is caught.
// Invariants: the result holds the two codec bits at most, and the bytes'
// prefixes name no codec that the whole does not (every box, element and
// packet is read as far as the bytes go, at the places the whole gives it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "container_video.h"

namespace {

int video_of(const uint8_t* data, size_t size) {
  // A copy of exactly size bytes: the sanitizer sees a read one past them.
  const std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
  for (size_t k = 0; k < size; k++) bytes[k] = data[k];
  return streamio::container_video(bytes.get(), size);
}

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "container_video: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int whole = video_of(data, size);
  require((whole & ~(streamio::VIDEO_H264 | streamio::VIDEO_H265)) == 0, "a bit that names no codec");
  for (const size_t prefix : {size / 2, size > 0 ? size - 1 : 0, size > 188 ? size - 188 : 0}) {
    require((video_of(data, prefix) & ~whole) == 0, "a prefix names a codec that the whole does not");
  }
  return 0;
}
