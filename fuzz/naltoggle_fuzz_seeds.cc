// Writes the seed corpus of naltoggle_fuzz to DIR/seed-N: each seed is the
// target's 4 header bytes (the mode, then the three read sizes) and a short
// stream: leading zeros, a unit ended by the input or by zeros, the markers
// of each mode, a 4-byte prefix, a marker that is the last unit.
//   naltoggle_fuzz_seeds DIR
#include <cstdio>
#include <vector>

#include "test_bytes.h"

int main(int argc, char** argv) {
  using annexb::hex;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::vector<annexb::bytes> seeds = {
      annexb::concat({hex("00 05 01 10"), hex("")}),
      annexb::concat({hex("00 05 01 10"), hex("00 00 00")}),
      annexb::concat({hex("00 05 01 10"), hex("05 06")}),
      annexb::concat({hex("00 01 02 03"), hex("00 01 09")}),
      annexb::concat({hex("00 02 01 10"), hex("00 00 01 09 10 00 00")}),
      annexb::concat({hex("00 03 03 03"), hex("00 00 00 01 67 42 00 00 01 68 ce")}),
      annexb::concat({hex("00 01 01 01"), hex("00 00 00 01 67 42 00 00 00 00 01 68 ce")}),
      annexb::concat({hex("00 07 02 05"), hex("00 00 00 00 00 01 67 42 00 00 01 68")}),
      annexb::concat({hex("00 04 04 04"), hex("00 00 01 09 00 00 01")}),
      annexb::concat({hex("00 01 05 09"), hex("00 00 01 00 00 01 09 00 00 00 00 00 01 0a")}),
      annexb::concat({hex("00 02 03 04"), hex("00 00 00 01 41 9a 00 00 01 26 1c 01 00 00 00 00 01 41 9a 00 00 01 26 1c 01 a0 00 00 00 01 41 9a 00 00 01 41")}),
      annexb::concat({hex("01 03 02 01"), hex("00 00 00 01 41 9a 00 00 01 26 1d 01 55 00 00 00 01 41 9a 00 00 01 26 1c 01 00 00 00 00 01 41 9a 00 00 01 41")}),
      annexb::concat({hex("00 01 06 02"), hex("00 00 00 01 41 9a 00 00 00 01 26 1c 01 00 00 00 00 01 41 9a")}),
      annexb::concat({hex("00 05 05 05"), hex("00 00 00 01 41 9a 00 00 01 26 1c 01 00")}),
      annexb::concat({hex("00 02 02 02"), hex("00 00 00 01 41 9a 00 00 01 26 1c 00 00 01 41 9a 00 00 00 01 41 9a")}),
  };
  return annexb::write_seed_files(argv[1], seeds) ? 0 : 1;
}
