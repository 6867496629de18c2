// libFuzzer target: the streaming reader against the byte-at-a-time model.
// Input layout: byte 0 picks the mode (0, 1 or 2), bytes 1..3 how the stream
// is cut into reads, the rest is the stream. Any disagreement aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "stream_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace naltoggle;
  if (size < 4) return 0;
  const long long mode = data[0] % 3;
  const std::vector<size_t> reads = {1 + data[1] % 64u, 1 + data[2] % 7u, 1 + data[3] % 300u};
  const std::vector<uint8_t> stream(data + 4, data + size);
  const filter_result want = run_model(stream, mode);
  const filter_result got = run_streaming(stream, mode, 0, reads);
  if (got.output != want.output || got.listing != want.listing || got.failure != want.failure ||
      got.returns != want.returns) {
    std::fprintf(stderr, "streaming reader and model disagree (mode %lld)\nmodel:\n%sstreaming:\n%s",
                 mode, want.listing.c_str(), got.listing.c_str());
    std::abort();
  }
  return 0;
}
