// Writes the seed cases of mark_invariants.h to DIR/seed-N for the fuzz
// target.
//   nalmark_fuzz_seeds DIR
#include <cstdio>
#include <string>
#include <vector>

#include "mark_invariants.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::vector<std::vector<uint8_t>> seeds = nalmark::mark_seed_cases();
  for (size_t n = 0; n < seeds.size(); n++) {
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(n);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const bool written = f != nullptr && std::fwrite(seeds[n].data(), 1, seeds[n].size(), f) == seeds[n].size();
    if (f == nullptr || std::fclose(f) != 0 || !written) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
