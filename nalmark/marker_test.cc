#include "marker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mark_args.h"
#include "test_bytes.h"

namespace nalmark {
namespace {

using annexb::append_memory;
using annexb::bytes;
using annexb::hex;
using annexb::memory_source;
using annexb::read_memory;

bytes cat(std::initializer_list<bytes> parts) { return annexb::concat(parts); }

bytes marker(uint8_t code) { return {0x00, 0x00, 0x01, 0x26, 0x1C, 0x01, code, 0x80}; }

struct mark_result {
  bytes output;
  std::string listing;
  annexb::filter_failure failure;
  size_t unplaced;
  uint64_t access_units;
};

mark_result run_mark(const bytes& input, mark_mode mode, std::vector<std::string> pairs, size_t chunk) {
  std::vector<char*> args;
  for (std::string& p : pairs) args.push_back(p.data());
  std::vector<marker_request> requests;
  const char* bad = nullptr;
  EXPECT_TRUE(parse_marker_requests(args.data(), static_cast<int>(args.size()), &requests, &bad));
  mark_result r{};
  memory_source src{&input, 0, chunk, {}, 0};
  mark_state ms;
  EXPECT_TRUE(mark_init(&ms, byte_source{read_memory, &src}, byte_sink{append_memory<bytes>, &r.output},
                        byte_sink{append_memory<std::string>, &r.listing}, mode, requests.data(), requests.size()));
  mark_stream(&ms);
  r.failure = ms.failure.kind;
  r.unplaced = ms.request_count - ms.next_request;
  r.access_units = ms.access_units;
  mark_release(&ms);
  return r;
}

// Units: parameter sets, delimiters and slices whose first bit after the
// header says whether first_mb_in_slice is 0 (0x88, 0x9A) or not (0x2A).
const bytes SPS = hex("00 00 00 01 67 42 C0 1E");
const bytes PPS = hex("00 00 00 01 68 CE 3C 80");
const bytes AUD = hex("00 00 00 01 09 F0");
const bytes IDR = hex("00 00 01 65 88 84 21");
const bytes P = hex("00 00 01 41 9A 11");
const bytes P_SECOND_SLICE = hex("00 00 01 41 2A 22");

struct mark_case {
  const char* name;
  bytes input;
  std::vector<std::string> pairs;
  bytes output;
  const char* listing;
  uint64_t access_units;
  size_t unplaced;
};

std::vector<mark_case> mark_cases() {
  return {
      {"no pairs: the input unchanged", cat({SPS, PPS, IDR, P, P}), {}, cat({SPS, PPS, IDR, P, P}), "", 3, 0},
      {"access unit 0 at the very start, before the leading zeros", cat({hex("00 00"), SPS, PPS, IDR, P}), {"0:on"},
       cat({marker(0xA0), hex("00 00"), SPS, PPS, IDR, P}), "marker 0xA0 at access unit 0, before nalu 0\n", 2, 0},
      {"4-byte prefixes, no trailing zeros", hex("00 00 00 01 65 88 00 00 00 01 41 9A"), {"1:off"},
       cat({hex("00 00 00 01 65 88"), marker(0x00), hex("00 00 00 01 41 9A")}),
       "marker 0x00 at access unit 1, before nalu 1\n", 2, 0},
      {"trailing zeros stay behind the marker", hex("00 00 01 65 88 00 00 00 00 00 01 41 9A 00 00 01 41 9B"),
       {"1:on"}, cat({hex("00 00 01 65 88"), marker(0xA0), hex("00 00 00 00 00 01 41 9A 00 00 01 41 9B")}),
       "marker 0xA0 at access unit 1, before nalu 1\n", 3, 0},
      {"no delimiters: parameter sets begin the access unit", cat({SPS, PPS, IDR, P, P_SECOND_SLICE, SPS, PPS, IDR}),
       {"2:latch"}, cat({SPS, PPS, IDR, P, P_SECOND_SLICE, marker(0x55), SPS, PPS, IDR}),
       "marker 0x55 at access unit 2, before nalu 5\n", 3, 0},
      {"delimiters, several markers in the order given, pairs in any order",
       cat({AUD, SPS, PPS, IDR, AUD, P, AUD, P, P_SECOND_SLICE}), {"2:0x12", "1:on", "2:off"},
       cat({AUD, SPS, PPS, IDR, marker(0xA0), AUD, P, marker(0x12), marker(0x00), AUD, P, P_SECOND_SLICE}),
       "marker 0xA0 at access unit 1, before nalu 4\nmarker 0x12 at access unit 2, before nalu 6\n"
       "marker 0x00 at access unit 2, before nalu 6\n",
       3, 0},
      {"the last access unit, and zeros at the very end kept", cat({IDR, P, P, hex("00 00 00")}), {"2:off"},
       cat({IDR, P, marker(0x00), P, hex("00 00 00")}), "marker 0x00 at access unit 2, before nalu 2\n", 3, 0},
      {"access units past the end: the stream whole, the markers not placed", cat({IDR, P}), {"1:on", "2:off", "9:on"},
       cat({IDR, marker(0xA0), P}), "marker 0xA0 at access unit 1, before nalu 1\n", 2, 2},
      {"a unit of a header byte alone keeps its trailing zeros behind the marker",
       hex("00 00 01 65 00 00 00 00 00 01 41 9A"), {"1:on"},
       cat({hex("00 00 01 65"), marker(0xA0), hex("00 00 00 00 00 01 41 9A")}),
       "marker 0xA0 at access unit 1, before nalu 1\n", 2, 0},
      {"a second slice of a picture is no new access unit", cat({IDR, P, P_SECOND_SLICE, P_SECOND_SLICE}), {"2:on"},
       cat({IDR, P, P_SECOND_SLICE, P_SECOND_SLICE}), "", 2, 1},
  };
}

TEST(Mark, HandMadeStreamsInEveryChunkSize) {
  for (const mark_case& c : mark_cases()) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, annexb::INPUT_BLOCK_SIZE}) {
      const mark_result r = run_mark(c.input, MODE_MARK, c.pairs, chunk);
      EXPECT_EQ(r.output, c.output) << c.name << ", chunk " << chunk;
      EXPECT_EQ(r.listing, c.listing) << c.name << ", chunk " << chunk;
      EXPECT_EQ(r.failure, annexb::FAIL_NONE) << c.name;
      EXPECT_EQ(r.access_units, c.access_units) << c.name;
      EXPECT_EQ(r.unplaced, c.unplaced) << c.name;
      // Stripping the marked stream gives back the input, byte for byte.
      EXPECT_EQ(run_mark(r.output, MODE_STRIP, {}, chunk).output, c.input) << c.name << " stripped, chunk " << chunk;
    }
  }
}

TEST(Strip, TakesOutMarkerShapedUnitsOnly) {
  struct {
    const char* name;
    bytes input;
    bytes output;
    const char* listing;
  } cases[] = {
      {"a marker behind a 4-byte prefix is no marker", cat({IDR, hex("00 00 00 01 26 1C 01 00 80"), P}),
       cat({IDR, hex("00 00 00 01 26 1C 01 00 80"), P}), ""},
      {"0x1D markers, longer ones, and one at the end",
       cat({IDR, hex("00 00 01 26 1D 01 55 80 77"), P, hex("00 00 01 26 1C 01 A0 80 00 00")}),
       cat({IDR, P, hex("00 00")}), "removed nalu 1, 9 bytes\nremoved nalu 3, 8 bytes\n"},
      {"other SEI stays", cat({IDR, hex("00 00 01 06 05 10 80"), P}), cat({IDR, hex("00 00 01 06 05 10 80"), P}), ""},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{5}, annexb::INPUT_BLOCK_SIZE}) {
      const mark_result r = run_mark(c.input, MODE_STRIP, {}, chunk);
      EXPECT_EQ(r.output, c.output) << c.name << ", chunk " << chunk;
      EXPECT_EQ(r.listing, c.listing) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(Mark, InputThatIsNoAnnexBStreamFails) {
  for (const bytes& input : {bytes{}, hex("00 00 00"), hex("66 74 79 70")}) {
    const mark_result r = run_mark(input, MODE_MARK, {"0:on"}, 4096);
    EXPECT_NE(r.failure, annexb::FAIL_NONE);
    EXPECT_TRUE(r.output.empty());
  }
}

// Random streams of units with 3- and 4-byte prefixes, zero runs and every
// unit type (but no marker-shaped unit), marked at random access units: the
// marked stream must not depend on how the input is cut into reads, must
// grow by exactly the markers placed, and must strip back to the input.
TEST(Mark, RandomStreamsRoundTripInEveryChunkSize) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; round++) {
    bytes input(rng() % 3, 0);
    const int units = 1 + static_cast<int>(rng() % 20);
    for (int u = 0; u < units; u++) {
      if (rng() % 2) input.push_back(0);
      input.insert(input.end(), {0, 0, 1});
      static const uint8_t headers[] = {0x09, 0x67, 0x68, 0x06, 0x65, 0x41, 0x01, 0x0C, 0x0B};
      input.push_back(headers[rng() % sizeof headers]);
      const size_t len = rng() % 12;
      for (size_t k = 0; k < len; k++) {
        const auto byte = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng() | 1);
        // Keep emulation prevention: no 00 00 followed by 00..03.
        const size_t n = input.size();
        if (byte <= 3 && n >= 2 && input[n - 1] == 0 && input[n - 2] == 0) input.push_back(3);
        input.push_back(byte);
      }
      if (input.back() == 0) input.push_back(0x80);
      if (rng() % 4 == 0) input.insert(input.end(), rng() % 5, 0);
    }
    std::vector<std::string> pairs;
    for (int p = static_cast<int>(rng() % 4); p > 0; p--) {
      pairs.push_back(std::to_string(rng() % static_cast<unsigned>(units + 2)) + ":0x" + std::to_string(rng() % 90 + 10));
    }
    const mark_result whole = run_mark(input, MODE_MARK, pairs, annexb::INPUT_BLOCK_SIZE);
    ASSERT_EQ(whole.failure, annexb::FAIL_NONE) << "round " << round;
    ASSERT_EQ(whole.output.size(), input.size() + MARKER_SIZE * (pairs.size() - whole.unplaced)) << "round " << round;
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}}) {
      ASSERT_EQ(run_mark(input, MODE_MARK, pairs, chunk).output, whole.output) << "round " << round << ", chunk " << chunk;
      ASSERT_EQ(run_mark(whole.output, MODE_STRIP, {}, chunk).output, input) << "round " << round << ", chunk " << chunk;
    }
  }
}

TEST(MarkArgs, PairsThatParseAndPairsThatDoNot) {
  struct {
    const char* text;
    bool ok;
    uint64_t access_unit;
    uint8_t code;
  } cases[] = {
      {"0:on", true, 0, 0xA0},
      {"12:off", true, 12, 0x00},
      {"3:latch", true, 3, 0x55},
      {"12:OFF", true, 12, 0x00},
      {"12:On", true, 12, 0xA0},
      {"3:LaTcH", true, 3, 0x55},
      {"7:0x12", true, 7, 0x12},
      {"7:0XfF", true, 7, 0xFF},
      {"7:0x5", true, 7, 0x05},
      {"18446744073709551615:on", true, UINT64_MAX, 0xA0},
      {"12:maybe", false, 0, 0},
      {"12:offf", false, 0, 0},
      {"x:on", false, 0, 0},
      {"-1:on", false, 0, 0},
      {"+1:on", false, 0, 0},
      {":on", false, 0, 0},
      {"1:", false, 0, 0},
      {"1:0x", false, 0, 0},
      {"1:0x123", false, 0, 0},
      {"1:0xg1", false, 0, 0},
      {"1:12", false, 0, 0},
      {"18446744073709551616:on", false, 0, 0},
      {"1on", false, 0, 0},
      {"1:on:2", false, 0, 0},
      {" 1:on", false, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<marker_request> r;
    EXPECT_EQ(parse_marker_request(c.text, &r), c.ok) << c.text;
    if (c.ok) {
      ASSERT_EQ(r.size(), 1u) << c.text;
      EXPECT_EQ(r[0].access_unit, c.access_unit) << c.text;
      EXPECT_EQ(r[0].code, c.code) << c.text;
    } else {
      EXPECT_TRUE(r.empty()) << c.text;
    }
  }
}

TEST(MarkArgs, RangeOffIsAnOffAndAnOnMarker) {
  std::vector<marker_request> r;
  ASSERT_TRUE(parse_marker_request("100-199:off", &r));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].access_unit, 100u);
  EXPECT_EQ(r[0].code, annexb::SWITCH_CODE_OFF);
  EXPECT_EQ(r[1].access_unit, 200u);
  EXPECT_EQ(r[1].code, annexb::SWITCH_CODE_PASS);
  std::vector<marker_request> one;
  ASSERT_TRUE(parse_marker_request("5-5:OFF", &one));
  EXPECT_EQ(one.at(1).access_unit, 6u);
  // Only off makes a range; the last access unit must not come first, and
  // B + 1 must exist.
  for (const char* bad : {"100-199:on", "100-199:0x00", "200-100:off", "1-:off", "-5:off", "1-2-3:off",
                          "0-18446744073709551615:off"}) {
    std::vector<marker_request> none;
    EXPECT_FALSE(parse_marker_request(bad, &none)) << bad;
    EXPECT_TRUE(none.empty()) << bad;
  }
  // Ranges and pairs sort together by access unit, and a bad one is named.
  std::vector<std::string> texts = {"30:latch", "10-19:off", "20:0x12"};
  std::vector<char*> args;
  for (std::string& t : texts) args.push_back(t.data());
  std::vector<marker_request> all;
  const char* bad = nullptr;
  ASSERT_TRUE(parse_marker_requests(args.data(), 3, &all, &bad));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].access_unit, 10u);
  EXPECT_EQ(all[1].access_unit, 20u);
  EXPECT_EQ(all[1].code, annexb::SWITCH_CODE_PASS);
  EXPECT_EQ(all[2].code, 0x12);
  EXPECT_EQ(all[3].access_unit, 30u);
  std::string wrong = "7:maybe";
  args[1] = wrong.data();
  EXPECT_FALSE(parse_marker_requests(args.data(), 3, &all, &bad));
  EXPECT_STREQ(bad, "7:maybe");
}

TEST(Mark, H265StreamIsRefusedBeforeAnythingIsWritten) {
  // VPS, SPS, PPS and a slice of an H.265 stream: two-byte headers.
  const bytes hevc = hex("00 00 00 01 40 01 0C 01 00 00 00 01 42 01 01 01 00 00 00 01 44 01 C1 72 00 00 01 26 01 AF");
  for (mark_mode mode : {MODE_MARK, MODE_STRIP}) {
    const mark_result r = run_mark(hevc, mode, {}, annexb::INPUT_BLOCK_SIZE);
    EXPECT_EQ(r.failure, annexb::FAIL_NOT_H264);
    EXPECT_TRUE(r.output.empty());
  }
  // Behind an access unit delimiter too.
  const mark_result r = run_mark(cat({hex("00 00 00 01 46 01 50"), hevc}), MODE_MARK, {"0:on"}, annexb::INPUT_BLOCK_SIZE);
  EXPECT_EQ(r.failure, annexb::FAIL_NOT_H264);
  EXPECT_TRUE(r.output.empty());
}

}  // namespace
}  // namespace nalmark
