// Helpers for the tests of the stream tools: byte strings written in hex,
// and an in-memory source and sink for the scanner.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace annexb {

using bytes = std::vector<uint8_t>;

// "00 00 01 65" -> {0x00, 0x00, 0x01, 0x65}.
inline bytes hex(const std::string& text) {
  bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

inline bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Hands out the bytes chunk at a time per read, or, when pattern is not
// empty, the sizes it lists in turn.
struct memory_source {
  const bytes* input;
  size_t pos;
  size_t chunk;
  std::vector<size_t> pattern;
  size_t reads;
};

inline long long read_memory(void* ctx, uint8_t* buf, size_t cap) {
  auto* src = static_cast<memory_source*>(ctx);
  const size_t chunk = src->pattern.empty() ? src->chunk : src->pattern[src->reads % src->pattern.size()];
  src->reads++;
  const size_t n = std::min({cap, chunk, src->input->size() - src->pos});
  std::copy_n(src->input->data() + src->pos, n, buf);
  src->pos += n;
  return static_cast<long long>(n);
}

// A sink that appends what is written to a byte vector or a string.
template <typename Bytes>
int append_memory(void* ctx, const iovec* iov, int count) {
  auto* out = static_cast<Bytes*>(ctx);
  for (int v = 0; v < count; v++) {
    const auto* p = static_cast<const char*>(iov[v].iov_base);
    out->insert(out->end(), p, p + iov[v].iov_len);
  }
  return 0;
}

// Writes each seed to DIR/seed-N for a fuzz target's corpus; says why on
// standard error and returns false when one cannot be written.
inline bool write_seed_files(const char* dir, const std::vector<bytes>& seeds) {
  for (size_t i = 0; i < seeds.size(); i++) {
    const std::string name = std::string(dir) + "/seed-" + std::to_string(i);
    std::FILE* f = std::fopen(name.c_str(), "wb");
    const bool written = f != nullptr && std::fwrite(seeds[i].data(), 1, seeds[i].size(), f) == seeds[i].size();
    if (f == nullptr || std::fclose(f) != 0 || !written) {
      std::perror(name.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace annexb
