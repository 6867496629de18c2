// Writes a synthetic H.264 Annex B byte stream for benchmarks and large-input
// tests:
//
//   make_stream OUTPUT MEGABYTES [SEED] [BIG_UNIT_MEGABYTES]
//
// Units carry random payload under emulation prevention (a 0x03 after every
// two zeros that a byte of 0..3 would follow) and range from a few bytes to
// 500 KB, log-uniformly. Prefixes are 3 or 4 bytes, some units carry
// trailing zeros, and about one unit in forty is a switch marker with the
// switch code 0xA0, 0x55, 0x00 or 0x7F. With BIG_UNIT_MEGABYTES, one unit of
// that size stands in the middle of the stream.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint64_t rng_state = 0x9E3779B97F4A7C15ULL;

uint64_t next_random() {
  // xorshift64*: fast and good enough for payload bytes.
  rng_state ^= rng_state >> 12;
  rng_state ^= rng_state << 25;
  rng_state ^= rng_state >> 27;
  return rng_state * 0x2545F4914F6CDD1DULL;
}

std::vector<uint8_t> out;
FILE* file = nullptr;
uint64_t written = 0;

void flush_out() {
  if (!out.empty() && std::fwrite(out.data(), 1, out.size(), file) != out.size()) {
    std::printf("make_stream: can't write %s\n", std::strerror(errno));
    std::exit(1);
  }
  written += out.size();
  out.clear();
}

void put(uint8_t b) {
  out.push_back(b);
  if (out.size() >= (1u << 20)) flush_out();
}

void put_payload(uint64_t size) {
  int zeros = 0;
  for (uint64_t k = 0; k + 1 < size; k += 8) {
    uint64_t r = next_random();
    for (int j = 0; j < 8 && k + static_cast<uint64_t>(j) + 1 < size; j++, r >>= 8) {
      const auto b = static_cast<uint8_t>(r & 0xFF);
      if (zeros >= 2 && b <= 3) {
        put(0x03);
        zeros = 0;
      }
      put(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
  }
  put(0x80);  // rbsp_stop_one_bit: a unit never ends in a zero byte
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("usage: %s output megabytes [seed] [big_unit_megabytes]\n", argv[0]);
    return 1;
  }
  const uint64_t target = std::strtoull(argv[2], nullptr, 10) << 20;
  if (argc > 3) rng_state ^= std::strtoull(argv[3], nullptr, 10) * 0x100000001B3ULL;
  const uint64_t big_unit = argc > 4 ? std::strtoull(argv[4], nullptr, 10) << 20 : 0;
  file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::printf("make_stream: can't create %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  bool big_done = big_unit == 0;
  while (written + out.size() < target) {
    const uint64_t r = next_random();
    if (r % 3 == 0) put(0);
    put(0);
    put(0);
    put(1);
    if (!big_done && written + out.size() >= target / 2) {
      put(0x65);
      put_payload(big_unit);
      big_done = true;
    } else if (r % 40 == 1) {
      static const uint8_t codes[] = {0xA0, 0xA0, 0xA0, 0x55, 0x00, 0x7F};
      for (uint8_t b : {uint8_t{0x26}, uint8_t{static_cast<uint8_t>(r & 64 ? 0x1C : 0x1D)}, uint8_t{0x01},
                        codes[(r >> 8) % 6], uint8_t{0x80}})
        put(b);
    } else {
      put(r & 1 ? 0x41 : 0x65);
      // Log-uniform from 4 bytes to 500 KB.
      const double unit = std::exp(std::log(4.0) + static_cast<double>((r >> 16) % 1000000) / 1e6 *
                                                        (std::log(500000.0) - std::log(4.0)));
      put_payload(static_cast<uint64_t>(unit));
    }
    if ((r >> 40) % 16 == 0) {
      for (uint64_t z = (r >> 44) % 8 + 1; z > 0; z--) put(0);
    }
  }
  flush_out();
  if (std::fclose(file) != 0) {
    std::printf("make_stream: can't close %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
