// A live source hands the stream over in reads of any size, and nalmark's
// core acts on each: what it tells from the input's first bytes (the codec,
// what a refused input looks like) and all it writes and lists must be
// what the same bytes give read as a file, in one block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h264_units.h"
#include "h265_units.h"
#include "marker.h"
#include "stream_files.h"
#include "test_bytes.h"

namespace nalmark {
namespace {

using namespace annexb;

struct live_run {
  bytes output;
  std::string listing;
  stream_failure failure;
  stream_codec codec;
  streamio::input_kind kind;
  uint64_t access_units;
};

// Runs the core in mode over input in reads of `read` bytes.
live_run run_in_reads(const bytes& input, mark_mode mode, size_t read) {
  live_run r{};
  memory_source src{&input, 0, read, {}, 0};
  const marker_request requests[] = {{1, SWITCH_CODE_OFF, "1:off", false}};
  mark_state ms;
  EXPECT_TRUE(mark_init(&ms, byte_source{read_memory, &src}, byte_sink{append_memory<bytes>, &r.output},
                        byte_sink{append_memory<std::string>, &r.listing}, mode, requests,
                        mode == MODE_MARK ? 1 : 0));
  mark_stream(&ms);
  r.failure = ms.failure.kind;
  r.codec = ms.reader.codec;
  r.kind = streamio::classify_scanned_input(mark_scanner(ms));
  r.access_units = ms.access_units;
  mark_release(&ms);
  return r;
}

bytes units(std::initializer_list<bytes> parts) { return concat(parts); }

TEST(LiveReads, ReadsOfAnySizeTellAndWriteWhatTheFileDoes) {
  const sps_shape sps{};
  const pps_shape pps{};
  const bytes h264 = units({sps_unit(sps), pps_unit(pps), slice_unit({.idr = true, .slice_type = 7}),
                            slice_unit({.frame_num = 1}), slice_unit({.frame_num = 2})});
  const h265_sps_shape sps5{};
  const h265_pps_shape pps5{};
  auto slice5 = [&](h265_slice_shape s) { return h265_slice_unit(following(s, sps5, pps5)); };
  const bytes vps5 = h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({}));
  const bytes h265 = units({vps5, h265_sps_unit(sps5), h265_pps_unit(pps5),
                            slice5({.nal_type = H265_IDR_W_RADL, .slice_type = 2}),
                            slice5({.poc_lsb = 1, .st_rps = {.s0 = {-1}}})});
  // An H.265 tail without parameter sets: its units score as H.265 headers
  // only once enough of them are in.
  bytes tail5;
  for (int k = 0; k < 20; k++) tail5 = units({tail5, hex("00 00 01 02 01 AF 51")});
  // Delimiters that score as H.264 and put the stream's VPS past them.
  bytes delimited;
  for (int k = 0; k < CODEC_GUESS_UNITS; k++) delimited = units({delimited, hex("00 00 00 01 09 10")});
  delimited = units({delimited, h265});
  bytes ts(3 * 188, 0x11);
  for (size_t k = 0; k < ts.size(); k += 188) ts[k] = 0x47;
  struct {
    const char* name;
    bytes input;
    stream_codec codec;
    streamio::input_kind kind;
  } cases[] = {
      {"H.264 from its SPS", h264, CODEC_H264, streamio::INPUT_OTHER},
      {"H.265 from its VPS", h265, CODEC_H265, streamio::INPUT_OTHER},
      {"an H.265 tail", tail5, CODEC_H265, streamio::INPUT_OTHER},
      {"delimiters before H.265", delimited, CODEC_H264, streamio::INPUT_OTHER},
      {"an MP4 file", hex("00 00 00 20 66 74 79 70 69 73 6F 6D 00 00 02 00"), CODEC_H264, streamio::INPUT_CONTAINER},
      {"Matroska", hex("1A 45 DF A3 9F 42 86 81 01"), CODEC_H264, streamio::INPUT_CONTAINER},
      {"MPEG-TS", ts, CODEC_H264, streamio::INPUT_CONTAINER},
      {"MPEG-TS cut to two packets", bytes(ts.begin(), ts.begin() + 300), CODEC_H264, streamio::INPUT_CONTAINER},
      {"a sync byte, then text", units({hex("47"), bytes(400, 0x20)}), CODEC_H264, streamio::INPUT_OTHER},
  };
  for (const auto& c : cases) {
    for (const mark_mode mode : {MODE_MARK, MODE_LIST, MODE_STRIP}) {
      const live_run whole = run_in_reads(c.input, mode, INPUT_BLOCK_SIZE);
      if (mode != MODE_STRIP && whole.failure == FAIL_NONE) {
        EXPECT_EQ(whole.codec, c.codec) << c.name;
      }
      EXPECT_EQ(whole.kind, c.kind) << c.name;
      for (const size_t read : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
        const live_run r = run_in_reads(c.input, mode, read);
        const std::string what = std::string(c.name) + ", mode " + std::to_string(mode) + ", reads of " +
                                 std::to_string(read);
        EXPECT_EQ(r.output, whole.output) << what;
        EXPECT_EQ(r.listing, whole.listing) << what;
        EXPECT_EQ(r.failure, whole.failure) << what;
        EXPECT_EQ(r.kind, whole.kind) << what;
        EXPECT_EQ(r.access_units, whole.access_units) << what;
        if (mode != MODE_STRIP) {
          EXPECT_EQ(r.codec, whole.codec) << what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nalmark
