#include "scanner.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_bytes.h"

namespace annexb {
namespace {

// find_unit_end with one byte search: start codes, zero runs of every
// length at every alignment, 00 00 03 and 00 00 followed by other bytes.
void expect_unit_ends(const byte_search* search) {
  // The vector search must find a start code wherever it sits in a block.
  for (size_t at = 0; at < 190; at++) {
    bytes b(200, 0x5A);
    b[at] = 0;
    b[at + 1] = 0;
    b[at + 2] = 1;
    uint64_t run = 0;
    EXPECT_EQ(find_unit_end(search, b.data(), 0, b.size(), &run), at + 2) << at;
    EXPECT_EQ(run, 2u) << at;
    b[at + 2] = 3;
    EXPECT_EQ(find_unit_end(search, b.data(), 0, b.size(), &run), b.size()) << at;
    EXPECT_EQ(run, 0u) << at;
  }
  // Zero runs of every length at every alignment, ending in a start code, in
  // other data, or at the end of the block.
  for (size_t at = 0; at < 40; at++) {
    for (size_t zeros = 1; zeros < 100; zeros++) {
      bytes b(at + zeros + 1, 0x5A);
      std::fill_n(b.begin() + static_cast<long>(at), zeros, 0);
      b.back() = 0x01;
      uint64_t run = 0;
      const size_t want = zeros >= 2 ? b.size() - 1 : b.size();
      EXPECT_EQ(find_unit_end(search, b.data(), 0, b.size(), &run), want) << at << " " << zeros;
      EXPECT_EQ(run, zeros >= 2 ? zeros : 0) << at << " " << zeros;
      b.back() = 0x07;
      EXPECT_EQ(find_unit_end(search, b.data(), 0, b.size(), &run), b.size()) << at << " " << zeros;
      EXPECT_EQ(run, 0u) << at << " " << zeros;
      b.pop_back();
      EXPECT_EQ(find_unit_end(search, b.data(), 0, b.size(), &run), b.size()) << at << " " << zeros;
      EXPECT_EQ(run, zeros) << at << " " << zeros;
    }
  }
  // 00 00 followed by a byte of 2 or more is payload, however often.
  uint64_t run = 0;
  bytes payload;
  for (int k = 0; k < 50; k++) payload.insert(payload.end(), {0x11, 0, 0, static_cast<uint8_t>(2 + k % 200)});
  payload.insert(payload.end(), {0, 0, 0, 1, 0x41});
  EXPECT_EQ(find_unit_end(search, payload.data(), 0, payload.size(), &run), payload.size() - 2);
  EXPECT_EQ(run, 3u);
  bytes tail(40, 0x5A);
  tail[39] = 0;
  EXPECT_EQ(find_unit_end(search, tail.data(), 0, tail.size(), &run), tail.size());
  EXPECT_EQ(run, 1u);
}

TEST(FindUnitEnd, ZeroPairsAtEveryAlignmentWithEveryVariant) {
  int count = 0;
  const byte_search* const* variants = runnable_byte_searches(&count);
  for (int v = 0; v < count; v++) {
    SCOPED_TRACE(variants[v]->name);
    expect_unit_ends(variants[v]);
  }
}

}  // namespace
}  // namespace annexb
