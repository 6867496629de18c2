// Writes the seed cases of mark_invariants.h to DIR/seed-N for the fuzz
// target.
//   nalmark_fuzz_seeds DIR
#include <cstdio>

#include "mark_invariants.h"
#include "test_bytes.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  return annexb::write_seed_files(argv[1], nalmark::mark_seed_cases()) ? 0 : 1;
}
