// libFuzzer target: the streaming reader against the byte-at-a-time model.
// Input layout: byte 0 picks the mode (0, 1 or 2), bytes 1..3 how the stream
// is cut into reads, the rest is the stream. Every byte search the machine
// runs is tried. Any disagreement aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "stream_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace naltoggle;
  using namespace annexb;
  if (size < 4) return 0;
  const long long mode = data[0] % 3;
  const std::vector<size_t> reads = {1 + data[1] % 64u, 1 + data[2] % 7u, 1 + data[3] % 300u};
  const std::vector<uint8_t> stream(data + 4, data + size);
  const filter_result want = run_model(stream, mode);
  int variants = 0;
  const byte_search* const* searches = runnable_byte_searches(&variants);
  for (int v = 0; v < variants; v++) {
    const filter_result got = run_streaming(stream, mode, 0, reads, searches[v]);
    if (got.output != want.output || got.listing != want.listing || got.failure != want.failure ||
        got.returns != want.returns) {
      std::fprintf(stderr, "streaming reader (%s search) and model disagree (mode %lld)\nmodel:\n%sstreaming:\n%s",
                   searches[v]->name, mode, want.listing.c_str(), got.listing.c_str());
      std::abort();
    }
  }
  return 0;
}
