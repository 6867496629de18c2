// Speed of every start code search this processor runs, in the manner of a
// checkasm --bench: each variant on the same bytes, in GB/s.
//
//   search_speed STREAM
//
// Two figures per variant, both for the scan the scanner makes of a block
// (find_unit_end from the block's start to its end, one call per unit end):
//   in cache    the first 256 KiB block of STREAM, scanned again and again
//               while it stays in the processor's cache;
//   after read  every block of STREAM just read into the page-aligned input
//               block, as naltoggle reads it; only the scan is timed.
// It also prints how often the scan stops per megabyte: at every start code
// and zero run, and nowhere else.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "scanner.h"

using namespace annexb;

namespace {

using seconds = std::chrono::duration<double>;

// Scans one block as the scanner does; returns how often the scan stopped.
size_t scan_block(const byte_search* search, const uint8_t* block, size_t len) {
  size_t stops = 0;
  for (size_t at = 0; at < len; stops++) {
    uint64_t zero_run = 0;
    at = find_unit_end(search, block, at, len, &zero_run) + 1;
  }
  return stops;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: %s stream\n", argc > 0 ? argv[0] : "search_speed");
    return 1;
  }
  auto* block = static_cast<uint8_t*>(std::aligned_alloc(INPUT_BLOCK_ALIGNMENT, INPUT_BLOCK_SIZE));
  const int fd = open(argv[1], O_RDONLY);
  if (block == nullptr || fd < 0) {
    std::printf("search_speed: can't open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  int count = 0;
  const byte_search* const* variants = runnable_byte_searches(&count);
  if (lseek(fd, 0, SEEK_SET) != 0) return 1;
  const ssize_t first = read(fd, block, INPUT_BLOCK_SIZE);
  if (first <= 0) {
    std::printf("search_speed: can't read %s\n", argv[1]);
    return 1;
  }
  auto* cached = static_cast<uint8_t*>(std::aligned_alloc(INPUT_BLOCK_ALIGNMENT, INPUT_BLOCK_SIZE));
  if (cached == nullptr) return 1;
  const auto cached_len = static_cast<size_t>(first);
  std::memcpy(cached, block, cached_len);
  // Rounds alternate over the variants, so that a slow spell of a noisy
  // machine falls on all of them; the medians are printed.
  constexpr int ROUNDS = 5;
  std::vector<std::vector<double>> in_cache(static_cast<size_t>(count)), after_read(static_cast<size_t>(count));
  std::vector<double> stops_per_mb(static_cast<size_t>(count));
  for (int round = 0; round < ROUNDS; round++) {
    for (int v = 0; v < count; v++) {
      const byte_search* search = variants[v];
      size_t passes = 0;
      const auto cache_start = std::chrono::steady_clock::now();
      seconds cache_time{};
      do {
        for (int k = 0; k < 16; k++, passes++) scan_block(search, cached, cached_len);
        cache_time = std::chrono::steady_clock::now() - cache_start;
      } while (cache_time.count() < 0.1);
      in_cache[static_cast<size_t>(v)].push_back(static_cast<double>(passes * cached_len) / cache_time.count() / 1e9);
      if (lseek(fd, 0, SEEK_SET) != 0) return 1;
      seconds read_time{};
      size_t total = 0;
      size_t stops = 0;
      for (;;) {
        const ssize_t n = read(fd, block, INPUT_BLOCK_SIZE);
        if (n <= 0) break;
        const auto t0 = std::chrono::steady_clock::now();
        stops += scan_block(search, block, static_cast<size_t>(n));
        read_time += std::chrono::steady_clock::now() - t0;
        total += static_cast<size_t>(n);
      }
      after_read[static_cast<size_t>(v)].push_back(static_cast<double>(total) / read_time.count() / 1e9);
      stops_per_mb[static_cast<size_t>(v)] = static_cast<double>(stops) / (static_cast<double>(total) / 1e6);
    }
  }
  std::printf("%-10s %12s %12s %10s   (medians of %d rounds)\n", "search", "in cache", "after read", "stops/MB", ROUNDS);
  for (int v = 0; v < count; v++) {
    const auto u = static_cast<size_t>(v);
    std::printf("%-10s %7.1f GB/s %7.1f GB/s %10.0f\n", variants[v]->name, median(in_cache[u]), median(after_read[u]),
                stops_per_mb[u]);
  }
  std::free(cached);
  close(fd);
  std::free(block);
  return 0;
}
