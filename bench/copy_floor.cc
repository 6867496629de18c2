// The floors a stream filter is measured against: the least work a program
// that reads its input in blocks and writes it out can do.
//
//   copy_floor plain INPUT OUTPUT   read and write 256 KiB blocks
//   copy_floor scan INPUT OUTPUT    the same, and run naltoggle's start code
//                                   search over each block between the two
//   copy_floor read INPUT OUTPUT    read and search, and write nothing: the
//                                   cost of the input side alone
//
// The block is naltoggle's size and alignment, so a gap between naltoggle
// and "scan" is naltoggle's own bookkeeping, and a gap between "scan" and
// "plain" is the search.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scanner.h"

using namespace annexb;

int main(int argc, char** argv) {
  if (argc != 4 ||
      (std::strcmp(argv[1], "plain") != 0 && std::strcmp(argv[1], "scan") != 0 && std::strcmp(argv[1], "read") != 0)) {
    std::printf("usage: %s plain|scan|read input output\n", argc > 0 ? argv[0] : "copy_floor");
    return 1;
  }
  const bool read_only = std::strcmp(argv[1], "read") == 0;
  const bool scan = read_only || std::strcmp(argv[1], "scan") == 0;
  const int in = open(argv[2], O_RDONLY);
  const int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  auto* block = static_cast<uint8_t*>(std::aligned_alloc(INPUT_BLOCK_ALIGNMENT, INPUT_BLOCK_SIZE));
  if (in < 0 || out < 0 || block == nullptr) {
    std::printf("copy_floor: %s\n", std::strerror(errno));
    return 1;
  }
  const byte_search* search = best_byte_search();
  for (;;) {
    const ssize_t n = read(in, block, INPUT_BLOCK_SIZE);
    if (n < 0) {
      std::printf("copy_floor: can't read %s: %s\n", argv[2], std::strerror(errno));
      return 1;
    }
    if (n == 0) break;
    const auto len = static_cast<size_t>(n);
    for (size_t at = 0; scan && at < len;) {
      uint64_t zero_run = 0;
      at = find_unit_end(search, block, at, len, &zero_run) + 1;
    }
    for (size_t done = read_only ? len : 0; done < len;) {
      const ssize_t w = write(out, block + done, len - done);
      if (w < 0) {
        std::printf("copy_floor: can't write %s: %s\n", argv[3], std::strerror(errno));
        return 1;
      }
      done += static_cast<size_t>(w);
    }
  }
  if (close(out) != 0) {
    std::printf("copy_floor: can't close %s: %s\n", argv[3], std::strerror(errno));
    return 1;
  }
  close(in);
  std::free(block);
  return 0;
}
