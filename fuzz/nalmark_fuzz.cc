// libFuzzer target: nalmark's core in every mode over one case (the header
// of mark_invariants.h, then a stream), with naltoggle run over what it
// marks. A broken invariant aborts with what broke.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mark_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = nalmark::check_mark_invariants(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "nalmark invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
