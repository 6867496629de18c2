// A live source hands the stream over in reads of any size, and nalmark's
// core acts on each: what it tells from the input's first bytes (the codec,
// what a refused input looks like) and all it writes and lists must be
// what the same bytes give read as a file, in one block.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "h264_units.h"
#include "h265_units.h"
#include "marker.h"
#include "stream_files.h"
#include "test_bytes.h"
#include "unit_filter.h"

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
  bool codec_misnamed;
};

// Runs the core in mode over input in reads of `read` bytes, reading it as
// `forced` when that is a stream_codec.
live_run run_in_reads(const bytes& input, mark_mode mode, size_t read, int forced = -1) {
  live_run r{};
  memory_source src{&input, 0, read, {}, 0};
  const marker_request requests[] = {{1, SWITCH_CODE_OFF, "1:off", false}};
  mark_state ms;
  EXPECT_TRUE(mark_init(&ms, byte_source{read_memory, &src}, byte_sink{append_memory<bytes>, &r.output},
                        byte_sink{append_memory<std::string>, &r.listing}, mode, requests,
                        mode == MODE_MARK ? 1 : 0));
  if (forced >= 0) mark_force_codec(&ms, static_cast<stream_codec>(forced));
  mark_stream(&ms);
  r.codec_misnamed = ms.codec_misnamed;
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

// A codec named against the stream is told of from its parameter sets,
// which may come in any number of reads: the answer is the whole file's.
TEST(LiveReads, ACodecNamedAgainstTheParameterSetsIsToldInReadsOfAnySize) {
  const bytes h264 = units({hex("00 00 00 01 09 10"), sps_unit(sps_shape{}), pps_unit(pps_shape{}),
                            slice_unit({.idr = true, .slice_type = 7})});
  const h265_sps_shape sps5{};
  const h265_pps_shape pps5{};
  const bytes h265 = units({h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({})), h265_sps_unit(sps5),
                            h265_pps_unit(pps5),
                            h265_slice_unit(following({.nal_type = H265_IDR_W_RADL, .slice_type = 2}, sps5, pps5))});
  const struct {
    const char* name;
    bytes input;
    stream_codec named;
    bool misnamed;
  } cases[] = {
      {"H.264 named H.265", h264, CODEC_H265, true},
      {"H.265 named H.264", h265, CODEC_H264, true},
      {"H.264 named so", h264, CODEC_H264, false},
      {"H.265 without its VPS named H.264",
       units({h265_sps_unit(sps5), h265_pps_unit(pps5),
              h265_slice_unit(following({.nal_type = H265_IDR_W_RADL, .slice_type = 2}, sps5, pps5))}),
       CODEC_H264, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_in_reads(c.input, MODE_LIST, INPUT_BLOCK_SIZE, c.named).codec_misnamed, c.misnamed) << c.name;
    for (const size_t read : {size_t{1}, size_t{3}, size_t{7}}) {
      EXPECT_EQ(run_in_reads(c.input, MODE_LIST, read, c.named).codec_misnamed, c.misnamed)
          << c.name << ", reads of " << read;
    }
  }
}

// A source that, each time it is read, checks that the output holds all
// the input so far when that ends at a unit's last non-zero byte: what is
// whole went out before the read that may wait.
struct watching_source {
  const bytes* input;
  size_t pos;
  size_t chunk;
  const bytes* output;
  std::vector<size_t> unit_ends;  // offsets just past each unit's last non-zero byte
  size_t late;                    // reads at a unit's end with less out
};

long long read_watching(void* ctx, uint8_t* buf, size_t cap) {
  auto* src = static_cast<watching_source*>(ctx);
  const bool at_unit_end = std::find(src->unit_ends.begin(), src->unit_ends.end(), src->pos) != src->unit_ends.end();
  if (at_unit_end && src->output->size() < src->pos) src->late++;
  const size_t n = std::min({cap, src->chunk, src->input->size() - src->pos});
  std::copy_n(src->input->data() + src->pos, n, buf);
  src->pos += n;
  return static_cast<long long>(n);
}

std::vector<size_t> unit_ends_of(const bytes& s) {
  std::vector<size_t> ends;
  for (size_t i = 4; i + 3 <= s.size(); i++) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      size_t end = i;
      while (s[end - 1] == 0) end--;
      ends.push_back(end);
    }
  }
  ends.push_back(s.size());
  return ends;
}

TEST(LiveReads, WhatIsWholeIsWrittenBeforeTheNextRead) {
  const bytes h264 = units({sps_unit({}), pps_unit({}), slice_unit({.idr = true, .slice_type = 7}),
                            slice_unit({.frame_num = 1, .poc_lsb = 2}), slice_unit({.frame_num = 2, .poc_lsb = 4})});
  const h265_sps_shape sps5{};
  const h265_pps_shape pps5{};
  auto slice5 = [&](h265_slice_shape s) { return h265_slice_unit(following(s, sps5, pps5)); };
  const bytes h265 = units({h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({})), h265_sps_unit(sps5), h265_pps_unit(pps5),
                            slice5({.nal_type = H265_IDR_W_RADL, .slice_type = 2}),
                            slice5({.poc_lsb = 1, .st_rps = {.s0 = {-1}}}),
                            slice5({.poc_lsb = 2, .st_rps = {.s0 = {-1}}})});
  for (const bytes* input : {&h264, &h265}) {
    for (const size_t chunk : {size_t{1}, size_t{7}}) {
      const char* codec = input == &h264 ? "H.264" : "H.265";
      for (const mark_mode mode : {MODE_MARK, MODE_STRIP, MODE_KEEP}) {
        bytes output;
        std::string listing;
        watching_source src{input, 0, chunk, &output, unit_ends_of(*input), 0};
        const keep_range all{0, UINT64_MAX, "0-"};
        mark_state ms;
        ASSERT_TRUE(mark_init(&ms, byte_source{read_watching, &src}, byte_sink{append_memory<bytes>, &output},
                              byte_sink{append_memory<std::string>, &listing}, mode, nullptr, 0));
        ASSERT_TRUE(mode != MODE_KEEP || mark_keep(&ms, &all, 1));
        mark_stream(&ms);
        mark_release(&ms);
        EXPECT_EQ(output, *input) << codec << ", mode " << mode << ", reads of " << chunk;
        EXPECT_EQ(src.late, 0u) << codec << ", mode " << mode << ", reads of " << chunk;
      }
      bytes output;
      std::string listing;
      watching_source src{input, 0, chunk, &output, unit_ends_of(*input), 0};
      naltoggle::filter_state fs;
      ASSERT_TRUE(naltoggle::filter_init(&fs, byte_source{read_watching, &src}, byte_sink{append_memory<bytes>, &output},
                                         byte_sink{append_memory<std::string>, &listing}, 0));
      while (naltoggle::read_unit(&fs) > 0) {
      }
      naltoggle::filter_flush(&fs);
      naltoggle::filter_release(&fs);
      EXPECT_EQ(output, *input) << codec << ", naltoggle, reads of " << chunk;
      EXPECT_EQ(src.late, 0u) << codec << ", naltoggle, reads of " << chunk;
    }
  }
}

// A warning as told during a run, with the input bytes read by then.
struct told_warning {
  cut_warning warning;
  size_t read_by_then;
};

struct warning_log {
  const memory_source* src;
  std::vector<told_warning> told;
};

void log_warning(void* ctx, const cut_warning& w) {
  auto* log = static_cast<warning_log*>(ctx);
  log->told.push_back({w, log->src->pos});
}

// The warnings of a run, told as they settle (or with tell false, only in
// the list at the end), and the count told before the end.
std::vector<told_warning> warnings_in_reads(const bytes& input, const std::vector<marker_request>& requests, size_t read,
                                            bool tell, size_t* told_early) {
  memory_source src{&input, 0, read, {}, 0};
  bytes output;
  std::string listing;
  warning_log log{&src, {}};
  mark_state ms;
  EXPECT_TRUE(mark_init(&ms, byte_source{read_memory, &src}, byte_sink{append_memory<bytes>, &output},
                        byte_sink{append_memory<std::string>, &listing}, MODE_MARK, requests.data(), requests.size()));
  if (tell) {
    ms.tell_warning = log_warning;
    ms.tell_ctx = &log;
  }
  mark_stream(&ms);
  EXPECT_EQ(ms.warnings_told, log.told.size());
  *told_early = log.told.size();
  for (size_t k = ms.warnings_told; k < ms.cuts.warning_count; k++) log.told.push_back({ms.cuts.warnings[k], src.pos});
  mark_release(&ms);
  return log.told;
}

TEST(LiveReads, CutWarningsAreToldOnceSettledInStreamOrder) {
  // An IDR picture and P pictures that each refer to the one before: a
  // cut that resumes at a P picture loses its reference.
  bytes input = units({sps_unit({}), pps_unit({})});
  for (uint32_t n = 0; n < 40; n++) {
    input = units({input, slice_unit({.idr = n == 0, .slice_type = n == 0 ? 7 : 5, .frame_num = n % 16,
                                      .poc_lsb = 2 * n % 64})});
  }
  auto on = [](uint64_t au) { return marker_request{au, SWITCH_CODE_PASS, "on", true}; };
  auto off = [](uint64_t au) { return marker_request{au, SWITCH_CODE_OFF, "off", false}; };
  struct {
    const char* name;
    std::vector<marker_request> requests;
    size_t warnings;
    size_t told_early;  // with short reads
  } cases[] = {
      // The cut at 10 is settled when the next one begins, at 20; the one
      // at 25 when the one to the end begins.
      {"5-9:off 20-24:off 30-:off", {off(5), on(10), off(20), on(25), off(30)}, 2, 2},
      // Mode 0 takes the latch for off and closes its cut at 20; mode 1
      // latches on there and keeps its cut open to the end, with a warning
      // at the same access unit: mode 0's waits for it, so that the two
      // are told in stream order (or as one, were they the same).
      {"5-9:off 20:latch", {off(5), on(10), {20, SWITCH_CODE_LATCH, "latch", false}}, 2, 0},
  };
  for (const auto& c : cases) {
    size_t at_end = 0;
    const std::vector<told_warning> reference = warnings_in_reads(input, c.requests, INPUT_BLOCK_SIZE, false, &at_end);
    ASSERT_EQ(reference.size(), c.warnings) << c.name;
    for (const size_t read : {size_t{7}, size_t{4096}, INPUT_BLOCK_SIZE}) {
      const std::string what = std::string(c.name) + ", reads of " + std::to_string(read);
      size_t early = 0;
      const std::vector<told_warning> told = warnings_in_reads(input, c.requests, read, true, &early);
      ASSERT_EQ(told.size(), reference.size()) << what;
      for (size_t k = 0; k < told.size(); k++) {
        EXPECT_EQ(told[k].warning.kind, reference[k].warning.kind) << what;
        EXPECT_EQ(told[k].warning.access_unit, reference[k].warning.access_unit) << what;
        EXPECT_EQ(told[k].warning.count, reference[k].warning.count) << what;
        EXPECT_EQ(told[k].warning.mode, reference[k].warning.mode) << what;
      }
      // Short reads tell the settled ones before the input is all read.
      if (read < input.size()) {
        EXPECT_EQ(early, c.told_early) << what;
        for (size_t k = 0; k < early; k++) EXPECT_LT(told[k].read_by_then, input.size()) << what;
      }
    }
  }
}

// A listing sink that notes, at each write, how many lines it holds and how
// far the input was read by then.
struct timed_listing {
  const memory_source* src;
  std::string text;
  std::vector<std::pair<size_t, size_t>> writes;  // lines held, input bytes read
};

int write_timed_listing(void* ctx, const iovec* iov, int count) {
  auto* listing = static_cast<timed_listing*>(ctx);
  append_memory<std::string>(&listing->text, iov, count);
  const auto lines = static_cast<size_t>(std::count(listing->text.begin(), listing->text.end(), '\n'));
  listing->writes.emplace_back(lines, listing->src->pos);
  return 0;
}

timed_listing list_in_reads(const bytes& input, size_t read) {
  memory_source src{&input, 0, read, {}, 0};
  timed_listing listing{&src, {}, {}};
  bytes output;
  mark_state ms;
  EXPECT_TRUE(mark_init(&ms, byte_source{read_memory, &src}, byte_sink{append_memory<bytes>, &output},
                        byte_sink{write_timed_listing, &listing}, MODE_LIST, nullptr, 0));
  mark_stream(&ms);
  EXPECT_EQ(ms.failure.kind, FAIL_NONE);
  mark_release(&ms);
  return listing;
}

TEST(LiveReads, ListingLinesWaitOnlyAsLongAsTheSpsBoundsReordering) {
  // I P B P B ...: each B picture (not a reference) is shown before the P
  // picture decoded in front of it, one picture of reordering.
  auto stream = [](int reorder) {
    const sps_shape sps{.max_num_ref_frames = 2, .max_num_reorder_frames = reorder};
    bytes s = units({sps_unit(sps), pps_unit({})});
    s = units({s, slice_unit({.idr = true, .slice_type = 7})});
    for (uint32_t n = 1; n < 20; n++) {
      s = units({s, slice_unit({.frame_num = n % 16, .poc_lsb = 4 * n % 64}),
                 slice_unit({.nal_ref_idc = 0, .slice_type = 6, .frame_num = (n + 1) % 16, .poc_lsb = (4 * n - 2) % 64})});
    }
    return s;
  };
  // The display column, one a line.
  auto ranks = [](const std::string& text) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream columns(line);
      std::string column;
      for (int k = 0; k <= 6; k++) std::getline(columns, column, '\t');
      out += column + "\n";
    }
    return out;
  };
  const bytes bounded = stream(1);
  const timed_listing live = list_in_reads(bounded, 1);
  // The lines of one read, and the ranks the window gives without the
  // bound...
  EXPECT_EQ(live.text, list_in_reads(bounded, INPUT_BLOCK_SIZE).text);
  EXPECT_EQ(ranks(live.text), ranks(list_in_reads(stream(-1), INPUT_BLOCK_SIZE).text));
  ASSERT_NE(live.text.find("\tB\t-\t1\t0.040000\t2\tframe\t2\n"), std::string::npos) << "a B picture shown before a P picture";
  // ...each out once the picture after the next is in: the B picture, then
  // the P picture shown after it, settle a P picture's rank (read while
  // the access unit after that begins).
  std::vector<uint64_t> offsets;
  std::istringstream lines(live.text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) offsets.push_back(std::stoull(line.substr(line.find('\t') + 1)));
  for (size_t k = 0; k + 4 < offsets.size(); k++) {
    size_t read_by_then = SIZE_MAX;
    for (const auto& [held, read] : live.writes) {
      if (held > k + 1) {  // the header and lines 0 to k
        read_by_then = read;
        break;
      }
    }
    EXPECT_LE(read_by_then, offsets[k + 4]) << "line " << k;
  }
}

}  // namespace
}  // namespace nalmark
