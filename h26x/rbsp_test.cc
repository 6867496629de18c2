#include "rbsp.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace annexb {
namespace {

TEST(UnescapeRbsp, DropsEach03AfterTwoZeros) {
  const struct {
    const char* payload;
    const char* rbsp;
  } cases[] = {
      {"AB", "AB"},
      {"03 00 00 03 01", "03 00 00 01"},  // a first 03 follows no zeros
      {"00 00 03", "00 00"},              // the last byte
      {"00 00 03 00", "00 00 00"},
      {"00 00 03 01", "00 00 01"},
      {"00 00 03 02", "00 00 02"},
      {"00 00 03 03", "00 00 03"},  // the zeros begin again after the one taken out
      {"00 00 00 03 04", "00 00 00 04"},
      {"00 03 00 00", "00 03 00 00"},
      {"00 00 03 00 00 03 00", "00 00 00 00 00"},
      {"11 00 00 03 00 00 03", "11 00 00 00 00"},
  };
  for (const auto& c : cases) {
    const bytes payload = hex(c.payload);
    bytes out(payload.size() + 4, 0xEE);
    out.resize(unescape_rbsp(payload.data(), payload.size(), out.data(), out.size()));
    EXPECT_EQ(out, hex(c.rbsp)) << c.payload;
  }
  // At most out_cap bytes.
  const bytes payload = hex("00 00 03 01 02 03");
  uint8_t out[3];
  EXPECT_EQ(unescape_rbsp(payload.data(), payload.size(), out, sizeof out), 3u);
  EXPECT_EQ(bytes(out, out + 3), hex("00 00 01"));
}

}  // namespace
}  // namespace annexb
