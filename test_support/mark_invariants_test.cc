#include "mark_invariants.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "h264_units.h"
#include "test_bytes.h"

namespace nalmark {
namespace {

using annexb::bytes;

std::string hex_of(const bytes& b) {
  std::string out;
  char byte[4];
  for (uint8_t v : b) {
    std::snprintf(byte, sizeof byte, "%02x", v);
    out += byte;
  }
  return out;
}

TEST(MarkInvariants, HoldOnTheSeeds) {
  for (const bytes& seed : mark_seed_cases()) {
    EXPECT_EQ(check_mark_invariants(seed.data(), seed.size()), "") << hex_of(seed);
  }
}

// Cases the fuzz target found, kept as they came.
TEST(MarkInvariants, HoldOnFoundCases) {
  const char* const found[] = {
      // keep 1-2 from a recovery point of recovery_frame_cnt 0 (its own
      // recovery frame), then a P shown before it.
      "03 02 11 7d 00 c0 89 c8 00 1e ed 05 89 c8 00 00 00 01 68 ce 3c 80 00 00 00 01 67 42 00 1e ed 05 "
      "89 c8 00 1e ed 05 89 c8 00 00 00 01 68 ce 3c 80 00 00 00 01 68 ce 3c 80 00 00 01 45 88 84 03 4b "
      "4b 00 00 01 45 0a 88 84 03 4b 4b 00 00 01 06 06 01 84 3b 80 00 00 01 41 9a 21 0d d3 d3 ff ff fe "
      "be f5 69 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff 21 0d 2d 2c 00 00 01 41 9a "
      "ff 03 2d 2c",
      // keep 2-6: a recovery point at 2 whose recovery ends unreached (3
      // goes back to frame_num 1), then another at 4 in the same cut: one
      // warning from 2 holds the pictures of both.
      "00 00 00 00 00 00 fe fe ff ff ff ff ff f7 00 00 00 00 00 00 00 01 67 42 00 1e ed 00 05 89 c8 00 "
      "00 00 01 68 ce 3c 80 00 00 01 45 88 84 03 4b 4b 00 00 01 41 9a 21 0d 2d 2c 00 00 01 06 06 01 61 "
      "80 00 00 01 41 9a 42 0d 2d 2c 00 00 01 00 01 45 88 84 03 4b 4b 00 00 01 41 9a 21 0d 2d 2c 00 00 "
      "01 06 06 01 61 80 00 00 01 41 9a 42 0d 2d 2c 00 00 01 41 0d 2d 2c 00 00 41 9a a5 0d 2d 2c",
      // H.265 fields (field_seq_flag), kept in part: the split pairs,
      // found in output order, run back in stream order (the pair of 3
      // after that of 4), so the warning begins at 3 and ends at 4.
      "00 00 00 02 00 80 ff ff ff ff 04 00 00 0c 00 00 21 00 00 00 01 42 01 01 01 60 00 03 00 40 00 00 "
      "00 00 03 00 1e a0 20 81 05 96 56 49 24 ca f0 16 86 80 00 00 01 44 01 c1 00 00 01 28 01 af 98 00 "
      "00 01 00 01 e0 78 00 00 01 02 01 d0 b8 b5 c0 cb 80 00 00 01 02 01 e2 86 95 7f 00 00 01 00 01 e2 "
      "66 ff 48 00 00 01 02 01 d0 b8 b5",
      // H.265, two SPSs whose VUI ticks differ by a factor past 2^32: the
      // listing's clock, carried into the second's time scale, no longer
      // fits in 64 bits (the sanitizer build stops at the conversion).
      "09 05 21 00 00 80 0b 06 01 01 00 00 14 1e 95 94 09 00 00 00 01 42 01 01 01 60 00 00 00 90 00 03 "
      "00 03 00 1e a0 20 81 05 96 56 59 24 ca f0 16 80 fe ff ff f4 80 00 00 00 80 00 00 01 44 01 c1 00 "
      "00 01 28 01 af 00 00 01 02 01 e2 44 dc 60 7d 00 00 01 42 01 01 01 60 00 03 00 90 00 03 00 00 00 "
      "1e a0 20 81 05 96 56 59 24 ca f0 16 80 ff 13 ff ff f4 80 09 00 0e 00 00 01 02 01 e2 44 97 e1",
  };
  for (const char* text : found) {
    const bytes c = annexb::hex(text);
    EXPECT_EQ(check_mark_invariants(c.data(), c.size()), "") << text;
  }
}

// A unit of a random stream: a picture's slice with a real header (frame
// or field, IDR or P, first or second slice), a parameter set, a delimiter,
// an SEI, a unit that stays with the picture before, a unit of unknown
// shape, or now and then a marker-shaped unit.
bytes random_unit(std::mt19937& rng, bool frames, const bytes& sps, uint32_t* frame_num) {
  switch (rng() % 10) {
    case 0:
      return sps;
    case 1:
      return annexb::pps_unit({});
    case 2:
      return annexb::hex(rng() % 2 ? "00 00 00 01 09 10" : "00 00 01 06 06 01 84 80");
    case 3:
      return annexb::hex(rng() % 2 ? "00 00 01 0C FF 80" : "00 00 01 0A");
    case 4: {
      // A header byte of a marker, 0 or any; payload bytes, zeros among
      // them, with no 00 00 that a byte up to 03 follows.
      static const uint8_t FIRST[] = {0x26, 0x00, 0x41};
      bytes unit = {0, 0, 1, static_cast<uint8_t>(rng() % 2 ? FIRST[rng() % 3] : rng())};
      for (size_t k = rng() % 8; k > 0; k--) {
        const auto byte = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
        const size_t n = unit.size();
        if (byte <= 3 && unit[n - 1] == 0 && unit[n - 2] == 0) unit.push_back(3);
        unit.push_back(byte);
      }
      return unit;
    }
    case 5:
      if (rng() % 4 == 0)
        return {0, 0, 1, 0x26, static_cast<uint8_t>(rng() % 2 ? 0x1C : 0x1D), 0x01, static_cast<uint8_t>(rng()), 0x80};
      break;
  }
  annexb::slice_shape slice;
  slice.idr = *frame_num == 0 || rng() % 8 == 0;
  slice.slice_type = slice.idr ? 7 : 5;
  slice.frame_mbs_only = frames;
  slice.field = frames ? 0 : static_cast<int>(rng() % 3);
  slice.first_mb = rng() % 3 == 0 ? 20 : 0;
  slice.nal_ref_idc = rng() % 4 == 0 ? 0 : 2;
  if (slice.first_mb == 0 && rng() % 2) *frame_num = (*frame_num + 1) % 16;
  slice.frame_num = *frame_num;
  slice.poc_lsb = (2 * *frame_num + (slice.field == 2 ? 1 : 0)) % 64;
  return annexb::slice_unit(slice);
}

// Random units with 3- and 4-byte prefixes and zero runs between them,
// behind a few leading zeros and now and then a first byte that is no
// start code. A stream cut from another has slices without their
// parameter sets.
bytes random_stream(std::mt19937& rng) {
  bytes s(rng() % 3, 0);
  if (rng() % 40 == 0) s.push_back(static_cast<uint8_t>(rng()));
  annexb::sps_shape shape;
  shape.frame_mbs_only = rng() % 3 != 0;
  const bytes sps = rng() % 5 != 0 ? annexb::sps_unit(shape) : annexb::hex("00 00 01 09 30");
  uint32_t frame_num = 0;
  for (int u = static_cast<int>(rng() % 16); u >= 0; u--) {
    if (rng() % 4 == 0) s.push_back(0);
    const bytes unit = random_unit(rng, shape.frame_mbs_only, sps, &frame_num);
    s.insert(s.end(), unit.begin(), unit.end());
    if (rng() % 4 == 0) s.insert(s.end(), rng() % 4, 0);
  }
  return s;
}

TEST(MarkInvariants, HoldOnRandomStreams) {
  std::mt19937 rng(7);
  // Every eighth case sits at the end of the first input block, so that
  // the reads cut it at block edges.
  for (int round = 0; round < 400; round++) {
    bytes c(MARK_CASE_HEADER);
    for (uint8_t& b : c) b = static_cast<uint8_t>(rng());
    c[3] = static_cast<uint8_t>(round % 8 == 0 ? c[3] | MARK_CASE_PADDED : c[3] & ~MARK_CASE_PADDED);
    const bytes stream = random_stream(rng);
    c.insert(c.end(), stream.begin(), stream.end());
    ASSERT_EQ(check_mark_invariants(c.data(), c.size()), "") << "round " << round << ": " << hex_of(c);
  }
}

}  // namespace
}  // namespace nalmark
