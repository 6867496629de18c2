#include "codec_guess.h"

#include <gtest/gtest.h>

#include <string>

#include "test_bytes.h"

namespace annexb {
namespace {

// Units given by their header bytes and a payload byte, as encoders write
// them at the start of a stream, or of a tail cut from its middle.
bytes units(std::initializer_list<const char*> heads) {
  bytes out;
  for (const char* head : heads) out = concat({out, hex("00 00 00 01"), hex(head), hex("AF 51")});
  return out;
}

TEST(CodecGuess, TellsTheCodecFromTheFirstUnits) {
  const bytes marker = hex("00 00 01 26 1C 01 00 80");
  struct {
    const char* name;
    bytes stream;
    stream_codec codec;
  } cases[] = {
      {"x264: SPS, PPS, SEI, IDR, P", units({"67 64", "68 EB", "06 05", "65 88", "41 9A", "41 9A"}), CODEC_H264},
      {"x264 with delimiters", units({"09 F0", "67 4D", "68 EE", "65 88", "09 30", "01 9E"}), CODEC_H264},
      {"an H.264 tail at a P slice", units({"41 9A", "01 9E", "01 9E", "41 9A", "01 9E"}), CODEC_H264},
      {"an H.264 tail of non-reference slices", units({"01 9E", "01 9E", "01 9E", "01 9E"}), CODEC_H264},
      {"OpenH264 layers: prefix units and extension slices", units({"67 42", "68 CE", "0E 80", "65 B8", "6E 80", "74 80"}),
       CODEC_H264},
      {"H.264 after switch markers", concat({marker, marker, units({"67 64", "68 EB", "65 88"})}), CODEC_H264},
      {"x265: VPS, SPS, PPS, SEI, IDR, trailing pictures", units({"40 01", "42 01", "44 01", "4E 01", "26 01", "02 01"}),
       CODEC_H265},
      {"an H.265 tail at a trailing picture, P pictures only", units({"02 01", "02 01", "02 01", "02 01"}), CODEC_H265},
      {"an H.265 tail of trailing pictures with B pictures", units({"02 01", "02 01", "00 01", "02 01", "00 01"}),
       CODEC_H265},
      {"an H.265 tail at an IDR picture", units({"28 01", "02 01", "00 01"}), CODEC_H265},
      {"an H.265 tail at a CRA picture with its RASL pictures", units({"2A 01", "12 01", "10 01", "10 01"}), CODEC_H265},
      {"an H.265 tail at RASL pictures", units({"10 01", "10 01", "2A 01"}), CODEC_H265},
      {"H.265 after three switch markers", concat({marker, marker, marker, units({"40 01", "42 01", "44 01", "26 01"})}),
       CODEC_H265},
      {"nothing to tell by", bytes{}, CODEC_H264},
      {"switch markers alone", concat({marker, marker}), CODEC_H264},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guess_stream_codec(c.stream.data(), c.stream.size()), c.codec) << c.name;
  }
}

TEST(CodecGuess, HeaderScoresFollowEachCodecsRules) {
  // nal_ref_idc must be 0 for an SEI and not 0 for an IDR slice or an SPS.
  EXPECT_EQ(h264_header_score(0x06), 2);
  EXPECT_EQ(h264_header_score(0x26), 0);
  EXPECT_EQ(h264_header_score(0x05), 0);
  EXPECT_EQ(h264_header_score(0x07), 0);
  EXPECT_EQ(h264_header_score(0x80 | 0x41), 0);  // forbidden_zero_bit
  // H.265: TemporalId 0 for IRAP pictures and the VPS; nuh_temporal_id_plus1
  // is never 0; layers above 0 are rare.
  EXPECT_EQ(h265_header_score(0x26, 0x01), 2);
  EXPECT_EQ(h265_header_score(0x26, 0x02), 0);
  EXPECT_EQ(h265_header_score(0x40, 0x02), 0);
  EXPECT_EQ(h265_header_score(0x02, 0x00), 0);
  EXPECT_EQ(h265_header_score(0x02, 0x09), 1);
  EXPECT_EQ(h265_header_score(0x30, 0x01), 0);  // a reserved type
}

}  // namespace
}  // namespace annexb
