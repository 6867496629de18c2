#include "marker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mark_args.h"
#include "h264_units.h"
#include "h265_units.h"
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
  annexb::stream_failure failure;
  size_t unplaced;
  uint64_t access_units;
  bool fell_back;
  std::string warnings;  // the cut warnings, as warnings_of gives them
  listing_totals totals;
  uint64_t failure_unit;  // with FAIL_REFUSED
};

// The cut warnings of a run, short: "lost N>M K..L" (N refers to M, K
// pictures up to L; "may-lost" when not certain), "recovery N>M K" (M the
// recovery frame, or "end"), "order N P/Q K", "field N>M K", "params N
// vps+sps+pps K" (those needed), "rasl N>M K..L" (M the CRA picture;
// "rasl-eos" after an end of sequence), "rasl-first N K..L" (with no IRAP
// picture before them), "rasl-shown N>M K..L" (pictures the stream's
// decoders drop at the CRA picture M, whose end of sequence the cut drops,
// and the cut's show; "rasl R" after it when R of them, not all, are RASL
// pictures; "waiting-shown" when the cut drops M), "unshown N>M K..L"
// (ffmpeg shows none of them before an IDR picture or recovery point; M
// the start to take, or "none"), "withheld N>M K..L" (withheld at the
// end), each after "m0 " or "m1 " when it holds for one mode, joined by
// "; ". H.265's "order N>M
// U:P/Q K": N comes out after M in the cut, before it in the stream, U's
// POC reads as P for Q (U left out when it is N, "-" for none).
std::string warnings_of(const cut_watch& cuts) {
  std::string out;
  for (size_t k = 0; k < cuts.warning_count; k++) {
    const cut_warning& w = cuts.warnings[k];
    std::string one = w.mode < 0 ? "" : "m" + std::to_string(w.mode) + " ";
    const std::string n = std::to_string(w.access_unit);
    const std::string m = std::to_string(w.other);
    const std::string count = std::to_string(w.count);
    switch (w.kind) {
      case WARN_REFERENCE_LOST:
        one += (w.certain ? "lost " : "may-lost ") + n + ">" + m + " " + count + ".." + std::to_string(w.last);
        break;
      case WARN_RECOVERY_INCOMPLETE:
        one += "recovery " + n + ">" + (w.recovered ? m : "end") + " " + count;
        break;
      case WARN_ORDER_CHANGES:
        one += "order " + n + (w.output_order ? ">" + m : "") + " " +
               (w.output_order && w.poc_unit == UINT64_MAX
                    ? "-"
                    : (w.output_order && w.poc_unit != w.access_unit ? std::to_string(w.poc_unit) + ":" : "") +
                          std::to_string(w.poc_in_cut) + "/" + std::to_string(w.poc)) +
               (w.reset_dropped ? " reset" : "") + " " + count;
        break;
      case WARN_FIELD_PAIR_SPLIT:
        one += "field " + n + ">" + m;
        for (uint64_t p = 0; p + 1 < std::min<uint64_t>(w.count, FIELD_PAIRS_NAMED); p++) {
          one += "," + std::to_string(w.more_pairs[p][0]) + ">" + std::to_string(w.more_pairs[p][1]);
        }
        one += " " + count;
        break;
      case WARN_PARAMETERS_MISSING: {
        std::string needs = std::string(w.vps ? "+vps" : "") + (w.sps ? "+sps" : "") + (w.pps ? "+pps" : "");
        one += "params " + n + " " + needs.substr(1) + " " + count;
        break;
      }
      case WARN_RASL_SKIPPED:
        one += (w.after_eos ? "rasl-eos " : "rasl ") + n + ">" + m + " " + count + ".." + std::to_string(w.last);
        break;
      case WARN_RASL_ORPHANED:
        one += "rasl-first " + n + " " + count + ".." + std::to_string(w.last);
        break;
      case WARN_RASL_SHOWN:
        one += std::string(w.after_eos ? "rasl-shown " : "waiting-shown ") + n + ">" + m + " " + count + ".." +
               std::to_string(w.last) + (w.rasl_shown > 0 && w.rasl_shown < w.count ? " rasl " + std::to_string(w.rasl_shown) : "");
        break;
      case WARN_NOT_SHOWN:
        one += "unshown " + n + ">" + (w.fix_known ? std::to_string(w.fix_at) : "none") + " " + count + ".." + std::to_string(w.last);
        break;
      case WARN_WITHHELD_AT_END:
        one += "withheld " + n + ">" + (w.fix_known ? std::to_string(w.fix_at) : "none") + " " + count + ".." + std::to_string(w.last);
        break;
      case CUT_WARNING_KINDS:
        break;
    }
    out += (out.empty() ? "" : "; ") + one;
  }
  return out;
}

mark_result run_mark(const bytes& input, mark_mode mode, std::vector<std::string> pairs, size_t chunk,
                     picture_rate rate = {}) {
  std::vector<char*> args;
  for (std::string& p : pairs) args.push_back(p.data());
  std::vector<marker_request> requests;
  const char* bad = nullptr;
  const char* why = nullptr;
  EXPECT_TRUE(parse_marker_requests(args.data(), static_cast<int>(args.size()), &requests, &bad, &why));
  mark_result r{};
  memory_source src{&input, 0, chunk, {}, 0};
  mark_state ms;
  EXPECT_TRUE(mark_init(&ms, byte_source{read_memory, &src}, byte_sink{append_memory<bytes>, &r.output},
                        byte_sink{append_memory<std::string>, &r.listing}, mode, requests.data(), requests.size()));
  ms.window.places.rate = rate;
  mark_stream(&ms);
  r.failure = ms.failure.kind;
  r.unplaced = ms.request_count - ms.next_request;
  r.access_units = ms.access_units;
  r.fell_back = mode != MODE_STRIP && ms.reader.findings.slices_without_parameters > 0;
  r.warnings = warnings_of(ms.cuts);
  r.totals = ms.totals;
  mark_release(&ms);
  return r;
}

// Keep ranges as the command line gives them, parsed.
struct parsed_ranges {
  bool read;
  std::vector<keep_range> ranges;  // their text points into texts
  keep_count counted;
  std::string bad;
  std::string why;
  std::vector<std::string> texts;
};

parsed_ranges parse_ranges(std::vector<std::string> texts) {
  parsed_ranges p{false, {}, KEEP_ACCESS_UNITS, "", "", std::move(texts)};
  std::vector<char*> args;
  for (std::string& t : p.texts) args.push_back(t.data());
  const char* bad = "";
  const char* why = "";
  p.read = parse_keep_ranges(args.data(), static_cast<int>(args.size()), &p.ranges, &p.counted, &bad, &why);
  p.bad = bad;
  p.why = why != nullptr ? why : "";
  return p;
}

// nalmark ... keep RANGE...: the ranges parsed, the input read in pieces
// of chunk bytes; frames: and time: ranges through the scout, with rate
// (--fps) for time:.
mark_result run_keep(const bytes& input, std::vector<std::string> texts, size_t chunk, picture_rate rate = {}) {
  const parsed_ranges parsed = parse_ranges(std::move(texts));
  EXPECT_TRUE(parsed.read) << parsed.bad;
  const std::vector<keep_range>& ranges = parsed.ranges;
  const keep_count counted = parsed.counted;
  mark_result r{};
  memory_source src{&input, 0, chunk, {}, 0};
  mark_state ms;
  EXPECT_TRUE(mark_init(&ms, byte_source{read_memory, &src}, byte_sink{append_memory<bytes>, &r.output},
                        byte_sink{append_memory<std::string>, &r.listing}, MODE_KEEP, nullptr, 0));
  EXPECT_TRUE(counted == KEEP_ACCESS_UNITS
                  ? mark_keep(&ms, ranges.data(), ranges.size())
                  : mark_keep_pictures(&ms, ranges.data(), ranges.size(), counted, rate, nullptr, nullptr));
  mark_stream(&ms);
  r.failure = ms.failure.kind;
  r.failure_unit = ms.failure.unit;
  r.access_units = ms.access_units;
  r.warnings = warnings_of(ms.cuts);
  mark_release(&ms);
  return r;
}

// A stream marked with pairs, and the warnings (warnings_of) it must draw.
struct marked_cut {
  const char* name;
  bytes input;
  std::vector<std::string> pairs;
  const char* warnings;
};

template <size_t N>
void expect_warnings(const marked_cut (&cases)[N]) {
  for (const marked_cut& c : cases) {
    EXPECT_EQ(run_mark(c.input, MODE_MARK, c.pairs, annexb::INPUT_BLOCK_SIZE).warnings, c.warnings) << c.name;
  }
}

// Units: parameter sets that parse, delimiters, and slices written to them:
// an IDR picture, P pictures of frame_num 1 and 2, and second slices of
// those (first_mb_in_slice 4). With the parameter sets in front, a new
// picture is told by 7.4.1.2.4; without them, by first_mb_in_slice alone.
annexb::slice_shape p_slice(uint32_t frame_num, uint32_t first_mb) {
  annexb::slice_shape s;
  s.frame_num = frame_num;
  s.poc_lsb = 2 * frame_num;
  s.first_mb = first_mb;
  return s;
}
annexb::slice_shape idr_slice() {
  annexb::slice_shape s;
  s.idr = true;
  s.slice_type = 7;
  return s;
}
const bytes SPS = annexb::sps_unit({});
const bytes PPS = annexb::pps_unit({});
const bytes AUD = hex("00 00 00 01 09 F0");
const bytes IDR = annexb::slice_unit(idr_slice());
const bytes P = annexb::slice_unit(p_slice(1, 0));
const bytes P_SECOND_SLICE = annexb::slice_unit(p_slice(1, 4));
const bytes P_NEXT = annexb::slice_unit(p_slice(2, 0));
const bytes P_NEXT_SECOND_SLICE = annexb::slice_unit(p_slice(2, 4));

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
      {"no pairs: the input unchanged", cat({SPS, PPS, IDR, P, P_NEXT}), {}, cat({SPS, PPS, IDR, P, P_NEXT}), "", 3, 0},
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
       cat({AUD, SPS, PPS, IDR, AUD, P, AUD, P_NEXT, P_NEXT_SECOND_SLICE}), {"2:0x12", "1:on", "2:off"},
       cat({AUD, SPS, PPS, IDR, marker(0xA0), AUD, P, marker(0x12), marker(0x00), AUD, P_NEXT, P_NEXT_SECOND_SLICE}),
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
      {"a second slice of a picture is no new access unit", cat({SPS, PPS, IDR, P, P_SECOND_SLICE, P_SECOND_SLICE}),
       {"2:on"}, cat({SPS, PPS, IDR, P, P_SECOND_SLICE, P_SECOND_SLICE}), "", 2, 1},
      {"without parameter sets, first_mb_in_slice tells", cat({IDR, P, P_SECOND_SLICE, P}), {"2:on"},
       cat({IDR, P, P_SECOND_SLICE, marker(0xA0), P}), "marker 0xA0 at access unit 2, before nalu 3\n", 3, 0},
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
      // With its parameter sets a stream is read by 7.4.1.2.4, not by the
      // short rule.
      const bool has_parameters = std::search(c.input.begin(), c.input.end(), SPS.begin(), SPS.end()) != c.input.end();
      EXPECT_TRUE(!has_parameters || !r.fell_back) << c.name;
      // Stripping the marked stream gives back the input, byte for byte.
      EXPECT_EQ(run_mark(r.output, MODE_STRIP, {}, chunk).output, c.input) << c.name << " stripped, chunk " << chunk;
    }
  }
}

// Streams whose pictures the short rule (a slice with first_mb_in_slice 0
// after a slice, or a unit of types 6 to 9 or 14 to 18) miscounts; each
// picture is marked, and the markers must stand before the first unit of
// each picture's access unit, never inside one.
namespace pictures {

using annexb::nal_unit;
using annexb::pps_shape;
using annexb::slice_shape;
using annexb::sps_shape;

bytes sps(sps_shape shape = {}) { return annexb::sps_unit(shape); }
bytes pps(pps_shape shape = {}) { return annexb::pps_unit(shape); }
bytes slice(slice_shape shape) { return annexb::slice_unit(shape); }
const bytes DELIMITER = hex("00 00 00 01 09 10");
const bytes PREFIX = hex("00 00 01 6E 40 00 00 80");  // nal_unit_type 14, three more header bytes
const bytes SEI = hex("00 00 01 06 05 01 AA 80");
const bytes END_OF_SEQUENCE = hex("00 00 01 0A");
const bytes FILLER = hex("00 00 01 0C FF FF 80");
const bytes AUXILIARY = hex("00 00 01 13 88 80");

// A stream of field pictures: its SPS, and the top and bottom field of the
// frame of frame_num 1 (P pictures, POC lsb 2 and 3).
struct field_pair {
  sps_shape sps;
  slice_shape top;
  slice_shape bottom;
};

slice_shape frame(uint32_t frame_num, uint32_t first_mb = 0);

field_pair fields_of_frame_1() {
  field_pair f;
  f.sps.frame_mbs_only = false;
  f.top = frame(1);
  f.top.frame_mbs_only = false;
  f.top.idr = false;
  f.top.field = 1;
  f.bottom = f.top;
  f.bottom.field = 2;
  f.bottom.poc_lsb = 3;
  return f;
}

slice_shape frame(uint32_t frame_num, uint32_t first_mb) {
  slice_shape s;
  s.frame_num = frame_num;
  s.poc_lsb = 2 * frame_num;
  s.first_mb = first_mb;
  s.idr = frame_num == 0;
  s.slice_type = s.idr ? 7 : 5;
  return s;
}

// Pictures of several pieces each, and the bytes at which each picture's
// access unit begins.
struct picture_case {
  const char* name;
  std::vector<bytes> access_units;  // each access unit's bytes, in order
  const char* units_of_first;      // --list's units column of access unit 0
};

std::vector<picture_case> picture_cases() {
  sps_shape fields;
  fields.frame_mbs_only = false;
  auto field = [](uint32_t frame_num, int parity) {
    slice_shape s = frame(frame_num);
    s.frame_mbs_only = false;
    s.field = parity;
    s.idr = false;
    s.slice_type = 5;
    s.poc_lsb = 2 * frame_num + (parity == 2 ? 1 : 0);
    return s;
  };
  sps_shape planes;
  planes.profile_idc = 244;
  planes.chroma_format_idc = 3;
  planes.separate_colour_plane = true;
  auto plane = [](uint32_t frame_num, int colour_plane) {
    slice_shape s = frame(frame_num);
    s.colour_plane_id = colour_plane;
    return s;
  };
  pps_shape redundant;
  redundant.redundant_pic_cnt_present = true;
  auto primary_or_redundant = [](uint32_t frame_num, int count) {
    slice_shape s = frame(frame_num);
    s.redundant_pic_cnt = count;
    return s;
  };
  return {
      {"a prefix unit before each of four slices",
       {cat({sps(), pps(), PREFIX, slice(frame(0)), PREFIX, slice(frame(0, 20)), PREFIX, slice(frame(0, 40)), PREFIX,
             slice(frame(0, 60))}),
        cat({PREFIX, slice(frame(1)), PREFIX, slice(frame(1, 20)), PREFIX, slice(frame(1, 40)), PREFIX, slice(frame(1, 60))}),
        cat({PREFIX, slice(frame(2)), PREFIX, slice(frame(2, 50))})},
       "7,8,14,5,14,5,14,5,14,5"},
      {"a redundant copy after each primary picture",
       {cat({sps(), pps(redundant), slice(primary_or_redundant(0, 0)), slice(primary_or_redundant(0, 1))}),
        cat({slice(primary_or_redundant(1, 0)), slice(primary_or_redundant(1, 1))}),
        cat({slice(primary_or_redundant(2, 0)), slice(primary_or_redundant(2, 1))})},
       "7,8,5,5"},
      {"a redundant slice whose primary picture is missing stays with the picture before",
       {cat({sps(), pps(redundant), slice(primary_or_redundant(0, 0)), slice(primary_or_redundant(0, 1)),
             slice(primary_or_redundant(1, 1))}),
        cat({slice(primary_or_redundant(2, 0)), slice(primary_or_redundant(2, 1))})},
       "7,8,5,5,1"},
      {"a PPS repeated between the slices of a picture",
       {cat({DELIMITER, sps(), pps(), slice(frame(0)), slice(frame(0, 30)), pps(), slice(frame(0, 60))}),
        cat({DELIMITER, slice(frame(1)), pps(), slice(frame(1, 30)), slice(frame(1, 60))})},
       "9,7,8,5,5,8,5"},
      {"three colour planes per picture",
       {cat({sps(planes), pps(), slice(plane(0, 0)), slice(plane(0, 1)), slice(plane(0, 2))}),
        cat({slice(plane(1, 0)), slice(plane(1, 1)), slice(plane(1, 2))})},
       "7,8,5,5,5"},
      {"a field pair, a lone field and a frame",
       {cat({sps(fields), pps(), slice(field(1, 1))}), cat({slice(field(1, 2))}), cat({SEI, slice(field(2, 1))}),
        cat({DELIMITER, slice([] {
               slice_shape s = frame(3);
               s.frame_mbs_only = false;
               s.idr = false;
               s.slice_type = 5;
               return s;
             }())})},
       "7,8,1"},
      {"a delimiter and an SEI after the last picture",
       {cat({DELIMITER, sps(), pps(), slice(frame(0))}), cat({DELIMITER, slice(frame(1)), DELIMITER, SEI})},
       "9,7,8,5"},
      {"nal_ref_idc going to 0 with first_mb_in_slice not 0",
       {cat({sps(), pps(), slice(frame(0))}), cat({slice(frame(1))}), cat({slice([] {
          slice_shape s = frame(1, 40);
          s.nal_ref_idc = 0;
          return s;
        }())})},
       "7,8,5"},
      {"an IDR picture after an IDR picture, told by idr_pic_id",
       {cat({sps(), pps(), slice(frame(0))}), cat({slice([] {
          slice_shape s = frame(0, 40);
          s.idr_pic_id = 1;
          return s;
        }())})},
       "7,8,5"},
      {"types 10 to 13 and 19 stay with the picture before",
       {cat({sps(), pps(), slice(frame(0)), AUXILIARY, FILLER, END_OF_SEQUENCE}), cat({DELIMITER, slice(frame(1)), FILLER}),
        cat({slice(frame(2))})},
       "7,8,5,19,12,10"},
  };
}

}  // namespace pictures

TEST(Mark, PicturesAsTheStandardDefinesThem) {
  for (const pictures::picture_case& c : pictures::picture_cases()) {
    bytes input;
    bytes marked;
    std::vector<std::string> pairs;
    for (size_t au = 0; au < c.access_units.size(); au++) {
      input.insert(input.end(), c.access_units[au].begin(), c.access_units[au].end());
      marked = cat({marked, marker(static_cast<uint8_t>(0x10 + au)), c.access_units[au]});
      char pair[32];
      std::snprintf(pair, sizeof pair, "%zu:0x%02zX", au, 0x10 + au);
      pairs.push_back(pair);
    }
    for (size_t chunk : {size_t{1}, size_t{3}, annexb::INPUT_BLOCK_SIZE}) {
      const mark_result r = run_mark(input, MODE_MARK, pairs, chunk);
      EXPECT_EQ(r.access_units, c.access_units.size()) << c.name << ", chunk " << chunk;
      EXPECT_EQ(r.output, marked) << c.name << ", chunk " << chunk;
      EXPECT_EQ(r.unplaced, 0u) << c.name;
      EXPECT_FALSE(r.fell_back) << c.name;
      EXPECT_EQ(r.failure, annexb::FAIL_NONE) << c.name;
    }
    // --list: a line per access unit, at its offset.
    const mark_result listed = run_mark(input, MODE_LIST, {}, annexb::INPUT_BLOCK_SIZE);
    std::istringstream lines(listed.listing);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line + "\n", LIST_HEADER_H264) << c.name;
    uint64_t offset = 0;
    for (size_t au = 0; au < c.access_units.size(); au++) {
      ASSERT_TRUE(std::getline(lines, line)) << c.name << ", access unit " << au;
      std::istringstream fields(line);
      std::string number, at, size, units;
      fields >> number >> at >> size >> units;
      EXPECT_EQ(number, std::to_string(au)) << c.name;
      EXPECT_EQ(at, std::to_string(offset)) << c.name << ", access unit " << au;
      EXPECT_EQ(size, std::to_string(c.access_units[au].size())) << c.name << ", access unit " << au;
      if (au == 0) {
        EXPECT_EQ(units, c.units_of_first) << c.name;
      }
      offset += c.access_units[au].size();
    }
    EXPECT_FALSE(std::getline(lines, line)) << c.name << ": " << line;
  }
}

// The listing's lines as rows of named columns, the names from its header.
std::vector<std::map<std::string, std::string>> listed_rows(const std::string& listing) {
  std::istringstream lines(listing);
  std::string line;
  std::vector<std::string> names;
  std::vector<std::map<std::string, std::string>> rows;
  for (bool header = true; std::getline(lines, line); header = false) {
    std::istringstream fields(line);
    std::vector<std::string> values;
    for (std::string v; std::getline(fields, v, '\t');) values.push_back(v);
    if (header) {
      names = values;
      continue;
    }
    std::map<std::string, std::string> row;
    for (size_t k = 0; k < values.size() && k < names.size(); k++) row[names[k]] = values[k];
    rows.push_back(row);
  }
  return rows;
}

// The named columns of each row, joined by spaces.
std::vector<std::string> columns_of(const std::string& listing, std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const auto& row : listed_rows(listing)) {
    std::string joined;
    for (const char* name : names) {
      auto found = row.find(name);
      joined += (joined.empty() ? "" : " ") + (found != row.end() ? found->second : std::string("?"));
    }
    out.push_back(joined);
  }
  return out;
}

TEST(Mark, ListGivesStructureFrameNumAndPictureOrderCount) {
  using namespace pictures;
  sps_shape fields;
  fields.frame_mbs_only = false;
  slice_shape top = frame(1);
  top.frame_mbs_only = false;
  top.idr = false;
  top.slice_type = 5;
  top.field = 1;
  top.poc_lsb = 6;
  slice_shape bottom = top;
  bottom.field = 2;
  bottom.poc_lsb = 7;
  slice_shape idr = frame(0);
  idr.frame_mbs_only = false;
  // POC type 0 wraps: lsb 30, 50, then 2 (log2_max_poc_lsb 6: 64 values)
  // is 66; a B picture.
  auto p_frame = [](uint32_t frame_num, uint32_t lsb, int slice_type) {
    slice_shape s = frame(frame_num);
    s.frame_mbs_only = false;
    s.idr = false;
    s.slice_type = slice_type;
    s.poc_lsb = lsb;
    return s;
  };
  const bytes input = cat({sps(fields), pps(), slice(idr), slice(top), slice(bottom), slice(p_frame(2, 30, 5)),
                           slice(p_frame(3, 50, 5)), slice(p_frame(4, 2, 6))});
  const mark_result r = run_mark(input, MODE_LIST, {}, annexb::INPUT_BLOCK_SIZE);
  const std::vector<std::string> want = {"I IDR frame 0 0", "P - top 1 6",   "P - bottom 1 7",
                                         "P - frame 2 30",  "P - frame 3 50", "B - frame 4 66"};
  EXPECT_EQ(columns_of(r.listing, {"slice", "random", "structure", "frame_num", "poc"}), want);
}

namespace pictures {

// Picture n of a stream of IDR periods of `period` pictures in decode and
// display order: an IDR picture, then P pictures.
slice_shape in_periods(uint32_t n, uint32_t period) {
  slice_shape s = frame(n % period);
  s.idr = n % period == 0;
  s.idr_pic_id = n / period;
  s.slice_type = s.idr ? 7 : 5;
  return s;
}

// POC type 2: both fields of a frame have one count, and are one picture.
// A frame, then two field pairs: displayed 0, 1 1, 2 2.
bytes poc_type_2_field_pairs() {
  sps_shape by_frame_num;
  by_frame_num.poc_type = 2;
  by_frame_num.frame_mbs_only = false;
  auto field = [](uint32_t frame_num, int parity) {
    slice_shape s = frame(frame_num);
    s.poc_type = 2;
    s.frame_mbs_only = false;
    s.field = parity;
    return slice(s);
  };
  return cat({sps(by_frame_num), pps(), field(0, 0), field(1, 1), field(1, 2), field(2, 1), field(2, 2)});
}

}  // namespace pictures

// The display column: each picture's place in output order, as the
// output process bumps pictures past the reorder bound, over the whole
// stream; a field pair is one picture.
TEST(Mark, ListPlacesPicturesInOutputOrder) {
  using namespace pictures;
  // An IDR picture, a reference picture of POC 70, the 34 non-reference
  // pictures of POC 2 to 68 that come out before it, and one of POC 72.
  sps_shape long_lsb;
  long_lsb.log2_max_poc_lsb = 8;
  auto counted = [](uint32_t frame_num, uint32_t lsb, int nal_ref_idc) {
    slice_shape s = frame(frame_num);
    s.log2_max_poc_lsb = 8;
    s.poc_lsb = lsb;
    s.nal_ref_idc = nal_ref_idc;
    return s;
  };
  bytes reordered = cat({sps(long_lsb), pps(), slice(counted(0, 0, 2)), slice(counted(1, 70, 2))});
  std::vector<std::string> reordered_places = {"0", "35"};
  for (uint32_t n = 1; n <= 34; n++) {
    reordered = cat({reordered, slice(counted(2, 2 * n, 0))});
    reordered_places.push_back(std::to_string(n));
  }
  reordered = cat({reordered, slice(counted(2, 72, 2))});
  reordered_places.push_back("36");
  const bytes type_2_fields = poc_type_2_field_pairs();
  // Two IDR periods: the second's pictures come after all of the first's,
  // though their counts start again.
  bytes two_periods = cat({sps(), pps()});
  for (uint32_t n = 0; n < 6; n++) two_periods = cat({two_periods, slice(in_periods(n, 3))});
  // An MMCO 5 in picture 2 shows what waits first: its count, 0 after the
  // reset, and the next picture's, 2, come after picture 1's.
  const bytes reset = cat({sps(), pps(), slice(frame(0)), slice(frame(1)),
                           slice([] {
                             slice_shape s = frame(2);
                             s.mmcos = {{.operation = 5}};
                             return s;
                           }()),
                           slice([] {
                             slice_shape s = frame(3);
                             s.poc_lsb = 2;
                             return s;
                           }())});
  const struct {
    const char* name;
    bytes input;
    std::vector<std::string> places;
  } cases[] = {
      {"34 pictures shown before a reference picture decoded ahead of them", reordered, reordered_places},
      {"an MMCO 5", reset, {"0", "1", "2", "3"}},
      {"POC type 2 field pairs", type_2_fields, {"0", "1", "1", "2", "2"}},
      {"two IDR periods", two_periods, {"0", "1", "2", "3", "4", "5"}},
  };
  for (const auto& c : cases) {
    const mark_result r = run_mark(c.input, MODE_LIST, {}, annexb::INPUT_BLOCK_SIZE);
    EXPECT_EQ(columns_of(r.listing, {"display"}), c.places) << c.name;
  }
}

// The pts column: the durations of the pictures shown before, each from
// the VUI's tick (here 1/50 s, two a frame) and the picture timing's
// pic_struct (Table E-6: a frame 2 ticks, frame doubling 4, three fields
// 3), or from --fps, which overrides it.
TEST(Mark, ListTimesPicturesByTheirDurations) {
  using namespace pictures;
  const sps_shape timed{.vui = true, .pic_struct_present = true, .max_num_reorder_frames = 0};
  bytes input = cat({sps(timed), pps()});
  const uint32_t pic_structs[] = {0, 7, 5, 0};
  for (uint32_t n = 0; n < 4; n++) {
    const bytes timing = nal_unit(0x06, cat({annexb::h264_pic_timing(timed, 0, 0, pic_structs[n]), hex("80")}));
    slice_shape s = frame(n);
    s.idr = n == 0;
    s.slice_type = n == 0 ? 7 : 5;
    input = cat({input, timing, annexb::slice_unit(annexb::following(s, timed, {}))});
  }
  mark_result r = run_mark(input, MODE_LIST, {}, annexb::INPUT_BLOCK_SIZE);
  EXPECT_EQ(columns_of(r.listing, {"display", "pts"}),
            (std::vector<std::string>{"0 0.000000", "1 0.040000", "2 0.120000", "3 0.180000"}));
  // The rate the user gives: a frame is 1/10 s, doubled, tripled in fields.
  r = run_mark(input, MODE_LIST, {}, annexb::INPUT_BLOCK_SIZE, {10, 1});
  EXPECT_EQ(columns_of(r.listing, {"pts"}),
            (std::vector<std::string>{"0.000000", "0.100000", "0.300000", "0.450000"}));
}

// A picture whose slice header does not parse, or whose parameter sets the
// stream does not hold, is listed with - for what was not read, and counted
// apart in the totals.
TEST(Mark, ListShowsWhatItDidNotRead) {
  using namespace pictures;
  const bytes unreadable_idr = nal_unit(0x65, bytes(8, 0));  // a header of 64 zero bits
  const bytes input = cat({sps(), pps(), slice(frame(0)), unreadable_idr, slice(frame(1))});
  const mark_result r = run_mark(input, MODE_LIST, {}, annexb::INPUT_BLOCK_SIZE);
  const std::vector<std::string> want = {"I IDR frame 0 0", "- IDR - - -", "P - frame 1 2"};
  EXPECT_EQ(columns_of(r.listing, {"slice", "random", "structure", "frame_num", "poc"}), want);
  EXPECT_EQ(r.totals.frames, 2u);
  EXPECT_EQ(r.totals.unknown_structure, 1u);
  EXPECT_EQ(r.totals.idr_pictures, 2u);
  EXPECT_FALSE(r.fell_back);  // the parameter sets are there: it is the header that does not parse

  // A tail cut from a field-coded stream, without its parameter sets: the
  // structure of its pictures is not known, and they are no frames.
  const field_pair f = fields_of_frame_1();
  const mark_result tail = run_mark(cat({slice(f.top), slice(f.bottom)}), MODE_LIST, {}, annexb::INPUT_BLOCK_SIZE);
  EXPECT_TRUE(tail.fell_back);
  EXPECT_EQ(tail.totals.frames, 0u);
  EXPECT_EQ(tail.totals.unknown_structure, tail.access_units);
}

// Each warning on a cut made for it, and silence where a cut decodes: P
// pictures refer to the picture before them (one reference), unless they
// say otherwise.
TEST(Mark, WarnsOfCutsThatWillNotDecode) {
  using namespace pictures;
  auto with = [](slice_shape s, auto change) {
    change(&s);
    return s;
  };
  auto non_reference = [&](uint32_t frame_num) { return with(frame(frame_num), [](slice_shape* s) { s->nal_ref_idc = 0; }); };
  auto intra = [&](uint32_t frame_num) { return with(frame(frame_num), [](slice_shape* s) { s->slice_type = 7; }); };
  const bytes headers_once = cat({sps(), pps(), slice(frame(0)), slice(frame(1)), slice(frame(2)), slice(frame(3))});
  const bytes second_idr = slice(with(frame(0), [](slice_shape* s) { s->idr_pic_id = 1; }));
  // recovery_frame_cnt 0 and 2.
  const bytes recovery_0 = hex("00 00 01 06 06 01 84 80");
  const bytes recovery_2 = hex("00 00 01 06 06 01 61 80");
  bytes refresh = cat({sps(), pps()});
  for (uint32_t n = 0; n < 8; n++) refresh = cat({refresh, n == 4 ? recovery_2 : bytes{}, slice(frame(n))});
  // The same parameter sets again, or a new PPS, with a non-reference
  // picture.
  pps_shape other_qp;
  other_qp.pic_init_qp_minus26 = 4;
  auto resent = [&](const bytes& again) {
    return cat({sps(), pps(), slice(frame(0)), slice(frame(1)), again, slice(non_reference(2)), slice(frame(2))});
  };
  // POC lsb in 4 bits: 16 values before a wrap.
  sps_shape short_lsb;
  short_lsb.log2_max_poc_lsb = 4;
  // Frames 0 to count - 1 counting 2 a frame in those 4 bits, an I
  // picture at intra_at.
  auto short_lsb_frames = [&](uint32_t count, uint32_t intra_at) {
    bytes out = cat({sps(short_lsb), pps()});
    for (uint32_t n = 0; n < count; n++) {
      slice_shape s = n == intra_at ? intra(n) : frame(n);
      s.log2_max_poc_lsb = 4;
      s.poc_lsb = 2 * n % 16;
      out = cat({out, slice(s)});
    }
    return out;
  };
  const bytes wrapping = short_lsb_frames(10, 8);
  // The same counts to an I picture at 10 (20, lsb 4): a cut of 3 to 9
  // makes it read 4, as picture 2 does, which the cut's decoder shows
  // first: the order holds.
  const bytes tie = short_lsb_frames(11, 10);
  // The same cut on POC type 1, whose counts follow frame_num: they read
  // the same in the cut.
  sps_shape type_1;
  type_1.poc_type = 1;
  type_1.offset_for_ref_frame = {2};
  bytes by_frame_num = cat({sps(type_1), pps()});
  for (uint32_t n = 0; n < 10; n++) {
    slice_shape s = n == 8 ? intra(n) : frame(n);
    s.poc_type = 1;
    by_frame_num = cat({by_frame_num, slice(s)});
  }
  // An MMCO 5 in a dropped picture: the kept I picture after it counts 0
  // from that reset, and comes out after picture 1; without the reset it
  // counts 0 too, and comes out first.
  const bytes reset = cat({sps(), pps(), slice(frame(0)), slice(frame(1)),
                           slice(with(frame(2), [](slice_shape* s) { s->mmcos = {{.operation = 5}}; })),
                           slice(with(intra(1), [](slice_shape* s) { s->poc_lsb = 0; }))});
  // A long-term reference made by an MMCO of a dropped picture: the cut's
  // decoder holds no long-term picture for the next one's list to name.
  sps_shape two_frames;
  two_frames.max_num_ref_frames = 2;
  const bytes long_term =
      cat({sps(two_frames), pps(), slice(frame(0)),
           slice(with(frame(1), [](slice_shape* s) { s->mmcos = {{.operation = 4, .operands = {1}}, {.operation = 3, .operands = {0, 0}}}; })),
           slice(with(frame(2), [](slice_shape* s) { s->list_modification[0] = {2, 0, 3}; }))});
  // Picture 3's list holds 2 and 1: a cut of 2 alone leaves it one
  // reference that the cut holds in the same place.
  const bytes two_references =
      cat({sps(two_frames), pps(), slice(frame(0)), slice(frame(1)), slice(frame(2)),
           slice(with(frame(3), [](slice_shape* s) { s->num_ref_idx_active_minus1[0] = 1; }))});
  const field_pair f = fields_of_frame_1();
  const bytes fields = cat({sps(f.sps), pps(), slice(with(frame(0), [](slice_shape* s) { s->frame_mbs_only = false; })),
                            slice(f.top), slice(f.bottom)});
  // Two fields of other parities whose frame_num differ are no pair: each
  // is a picture of its own (the second refers to the first), and the
  // frame after them has no reference it can use (a frame predicts from
  // pairs of fields only).
  const bytes unpaired = cat({sps(f.sps), pps(), slice(with(frame(0), [](slice_shape* s) { s->frame_mbs_only = false; })),
                              slice(f.top), slice(with(f.bottom, [](slice_shape* s) { s->frame_num = 2; })),
                              slice(with(frame(3), [](slice_shape* s) { s->frame_mbs_only = false; }))});
  // An IDR frame coded as two IDR fields (the parameter sets sent with
  // each, so that neither cut loses them), then the P field pair of
  // frame_num 1. The second field of a complementary reference field pair
  // is never an IDR picture, so the two are unpaired fields, and the
  // second marks the first unused: the P fields refer to the bottom one.
  slice_shape idr_top = with(frame(0), [](slice_shape* s) {
    s->frame_mbs_only = false;
    s->field = 1;
  });
  slice_shape idr_bottom = with(idr_top, [](slice_shape* s) {
    s->field = 2;
    s->idr_pic_id = 1;
    s->poc_lsb = 1;
  });
  const bytes idr_fields =
      cat({sps(f.sps), pps(), slice(idr_top), sps(f.sps), pps(), slice(idr_bottom), slice(f.top), slice(f.bottom)});
  // Frames 0 to 3, two pairs of non-reference fields of frame_num 4 (access
  // units 4 and 5, 6 and 7), and the reference frame of frame_num 4.
  bytes non_reference_pairs = cat({sps(f.sps), pps()});
  for (uint32_t n = 0; n < 9; n++) {
    slice_shape s = frame(n < 4 ? n : 4);
    s.frame_mbs_only = false;
    s.poc_lsb = n < 4 ? 2 * n : n + 4;
    if (n >= 4 && n < 8) {
      s.nal_ref_idc = 0;
      s.field = n % 2 == 0 ? 1 : 2;
    }
    non_reference_pairs = cat({non_reference_pairs, slice(s)});
  }
  const marked_cut cases[] = {
      {"a cut that resumes at a P picture: it and the pictures after it", headers_once, {"1-1:off"}, "lost 2>1 2..3"},
      {"a cut that drops the only parameter sets", headers_once, {"0:off", "2:on"},
       "lost 2>1 2..3; params 2 sps+pps 2"},
      {"a cut that resumes at an IDR picture", cat({headers_once, second_idr}), {"1-3:off"}, ""},
      {"a cut that drops only a non-reference picture",
       cat({sps(), pps(), slice(frame(0)), slice(non_reference(1)), slice(frame(1))}), {"1-1:off"}, ""},
      {"a recovery point with recovery_frame_cnt 0 after a cut", cat({headers_once, recovery_0, slice(frame(4))}),
       {"1-3:off"}, ""},
      {"recovery_frame_cnt 0, then a picture shown before the recovery point: it alone is incomplete",
       cat({headers_once, recovery_0, slice(frame(4)), slice(with(frame(5), [](slice_shape* s) { s->poc_lsb = 6; }))}),
       {"1-3:off"}, "recovery 4>4 1"},
      {"a recovery point with recovery_frame_cnt 2: two pictures incomplete", refresh, {"1-3:off"},
       "recovery 4>6 2"},
      {"a recovery point cut off before its recovery frame", refresh, {"1-3:off", "6-7:off"}, "recovery 4>end 2"},
      {"an identical copy of the parameter sets is kept", resent(cat({sps(), pps()})), {"2-2:off"}, ""},
      {"a PPS sent anew in a dropped access unit", resent(pps(other_qp)), {"2-2:off"}, "params 3 pps 1"},
      {"the order counts wrap across a cut", wrapping, {"3-7:off"}, "order 8 0/16 2"},
      {"POC type 1 across the same cut", by_frame_num, {"3-7:off"}, ""},
      {"a cut that makes two counts equal, in decode order as in the stream", tie, {"3-9:off"}, ""},
      {"a reset the cut drops", reset, {"2-2:off"}, "order 3 0/0 reset 1"},
      {"a long-term reference the cut does not make", long_term, {"1-1:off"}, "lost 2>0 1..2"},
      {"the long-term reference kept", long_term, {"0:on"}, ""},
      {"a list that keeps another reference: may", two_references, {"2-2:off"}, "may-lost 3>2 1..3"},
      {"a cut that keeps one field of a pair", fields, {"2-2:off"}, "field 1>2 1"},
      {"a cut that keeps the other field, which refers to the first (one reference frame)", fields, {"1-1:off"},
       "lost 2>1 1..2; field 2>1 1"},
      {"a cut that drops both fields", fields, {"1-2:off"}, ""},
      {"a cut between two fields of other frame_num: no pair split", unpaired, {"2-2:off"}, ""},
      {"the first of them cut: the second refers to it", unpaired, {"1-1:off"}, "lost 2>1 1..2"},
      {"the second of two non-reference pairs of one frame_num dropped whole", non_reference_pairs, {"6-7:off"},
       ""},
      {"the first of two IDR fields dropped: the second decodes alone", idr_fields, {"0-0:off"}, ""},
      {"the second of two IDR fields dropped: the P fields refer to it", idr_fields, {"1-1:off"}, "lost 2>1 2..3"},
      {"a marker between the fields that changes nothing", fields, {"2:on"}, ""},
      // A latch marker turns copying on for good in mode 1 (the off
      // marker after it changes nothing there), and off in mode 0.
      {"the modes apart", resent({}), {"0:off", "2:latch", "3:off", "4:on"}, "m1 lost 2>1 2..3; m1 params 2 sps+pps 2"},
  };
  expect_warnings(cases);
}

// keep writes the bytes of the access units in its ranges as --list gives
// them (a unit's trailing zeros go with it, the stream's leading zeros go),
// with no marker, and a byte-exact copy of a parameter set that only a
// dropped access unit sent in front of the first kept access unit that
// needs it.
TEST(Keep, WritesTheChosenAccessUnitsAndTheParameterSetsTheyNeed) {
  using namespace pictures;
  slice_shape second_idr = frame(0);
  second_idr.idr_pic_id = 1;
  pps_shape second_pps;
  second_pps.id = 1;
  slice_shape on_second_pps = frame(1);
  on_second_pps.pps_id = 1;
  // Leading zeros, trailing zeros, a 4-byte prefix; the parameter sets only
  // in access unit 0, the last picture on a PPS of its own; access unit 3
  // begins with a delimiter (primary_pic_type 0) of a 4-byte prefix.
  const bytes delimiter = cat({hex("00"), nal_unit(0x09, {0x10})});
  const bytes input = cat({hex("00 00"), sps(), pps(), pps(second_pps), slice(frame(0)), hex("00 00"), slice(frame(1)),
                           slice(frame(2)), delimiter, slice(second_idr), hex("00 00"), slice(on_second_pps)});
  // Where each access unit's bytes begin, as --list gives them.
  std::vector<size_t> offsets;
  {
    const mark_result listed = run_mark(input, MODE_LIST, {}, annexb::INPUT_BLOCK_SIZE);
    std::istringstream lines(listed.listing);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) offsets.push_back(std::stoul(line.substr(line.find('\t') + 1)));
    ASSERT_EQ(offsets.size(), 5u);
    offsets.push_back(input.size());
  }
  auto access_units = [&](size_t first, size_t last) {
    return bytes(input.begin() + static_cast<std::ptrdiff_t>(offsets[first]),
                 input.begin() + static_cast<std::ptrdiff_t>(offsets[last + 1]));
  };
  const bytes parameter_sets = cat({sps(), pps()});
  // The delimiter stays access unit 3's first unit: the copies go after it.
  const bytes au3 = access_units(3, 3);
  ASSERT_TRUE(std::equal(delimiter.begin(), delimiter.end(), au3.begin()));
  const bytes au3_after_delimiter(au3.begin() + static_cast<std::ptrdiff_t>(delimiter.size()), au3.end());
  // Sent again in front of access unit 4, after the zeros that end the
  // kept access unit 3.
  const bytes second = pps(second_pps);
  const std::string second_again = "PPS 1 of nalu 2 sent again, before access unit 4\n";
  struct {
    const char* name;
    std::vector<std::string> ranges;
    bytes output;
    std::string listing;
    bool warns;  // of a cut that resumes at a P picture
  } cases[] = {
      {"all of it: the input but its leading zeros", {"0-"}, access_units(0, 4), "", false},
      {"a range that holds its parameter sets", {"0-1"}, access_units(0, 1), "", false},
      {"from the second IDR picture on: the parameter sets sent again", {"3-"},
       cat({delimiter, parameter_sets, au3_after_delimiter, second, access_units(4, 4)}),
       "SPS 0 of nalu 0 sent again, in access unit 3, after its delimiter\n"
       "PPS 0 of nalu 1 sent again, in access unit 3, after its delimiter\n" +
        second_again, false},
      {"sent once, for the first kept picture that needs them", {"3-4", "1"},
       cat({parameter_sets, access_units(1, 1), access_units(3, 3), second, access_units(4, 4)}),
       "SPS 0 of nalu 0 sent again, before access unit 1\nPPS 0 of nalu 1 sent again, before access unit 1\n" +
        second_again, true},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{5}, annexb::INPUT_BLOCK_SIZE}) {
      const mark_result r = run_keep(input, c.ranges, chunk);
      EXPECT_EQ(r.failure, annexb::FAIL_NONE) << c.name;
      EXPECT_EQ(r.access_units, 5u) << c.name;
      EXPECT_EQ(r.warnings.find("lost ") != std::string::npos, c.warns) << c.name << ": " << r.warnings;
      EXPECT_EQ(r.output, c.output) << c.name << ", chunk " << chunk;
      EXPECT_EQ(r.listing, c.listing) << c.name << ", chunk " << chunk;
    }
  }
}

// Which parameter sets a kept picture's own access unit carries, told set
// by set: a PPS of the access unit is no SPS, and an SPS counts by the id
// that the picture's PPS names, not by the PPS's own id.
TEST(Keep, SendsTheSpsByTheIdItsPictureNeeds) {
  using namespace pictures;
  pps_shape pps_1;
  pps_1.id = 1;
  auto on_pps_1 = [](uint32_t frame_num) {
    slice_shape s = frame(frame_num);
    s.pps_id = 1;
    return s;
  };
  // The PPS in every access unit, the SPS in the first only.
  const bytes pps_each = cat({sps(), pps(), slice(frame(0)), pps(), slice(frame(1)), pps(), slice(frame(2))});
  // PPS 1 naming SPS 0, both sent again in access unit 2.
  const bytes again_at_2 = cat({sps(), pps(pps_1), slice(on_pps_1(0)), slice(on_pps_1(1)), sps(), pps(pps_1),
                                slice(on_pps_1(2)), slice(on_pps_1(3))});
  struct {
    const char* name;
    bytes input;
    bytes output;
    std::string listing;
  } cases[] = {
      {"the SPS that only access unit 0 sent", pps_each, cat({sps(), pps(), slice(frame(2))}),
       "SPS 0 of nalu 0 sent again, before access unit 2\n"},
      {"the SPS its own access unit sends: none again", again_at_2,
       cat({sps(), pps(pps_1), slice(on_pps_1(2)), slice(on_pps_1(3))}), ""},
  };
  for (const auto& c : cases) {
    const mark_result r = run_keep(c.input, {"2-"}, annexb::INPUT_BLOCK_SIZE);
    EXPECT_EQ(r.failure, annexb::FAIL_NONE) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.listing, c.listing) << c.name;
  }
}

// H.265: the copies a kept picture needs go right before its first slice
// segment, after its access unit's own units, and only those its access
// unit does not send, id by id.
TEST(Keep, SendsH265ParameterSetsBeforeThePicturesFirstSegment) {
  using namespace annexb;
  const h265_sps_shape sps0{};
  const h265_sps_shape sps1{.vps_id = 1, .id = 1};
  const h265_pps_shape pps0{};
  const h265_pps_shape pps1{.id = 1, .sps_id = 1};
  const bytes vps0 = h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({}));
  const bytes vps1 = h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({.id = 1}));
  const bytes ones = cat({vps1, h265_sps_unit(sps1), h265_pps_unit(pps1)});
  const bytes zeros = cat({vps0, h265_sps_unit(sps0), h265_pps_unit(pps0)});
  // 0: all the sets, an IDR picture on set 0; 1: a picture on set 0;
  // 2: a delimiter and the sets of id 0, an IDR picture on set 1; 3: a
  // picture on set 1.
  const bytes au0 = cat({vps0, vps1, h265_sps_unit(sps0), h265_sps_unit(sps1), h265_pps_unit(pps0), h265_pps_unit(pps1),
                         h265_slice_unit(following({.nal_type = H265_IDR_W_RADL, .slice_type = 2}, sps0, pps0))});
  const bytes au1 = h265_slice_unit(following({.poc_lsb = 1, .st_rps = {.s0 = {-1}}}, sps0, pps0));
  const bytes au2_head = cat({h265_nal_unit(H265_AUD, 0, 0, {0x50}), zeros});
  const bytes au2_slice =
      h265_slice_unit(following({.nal_type = H265_IDR_W_RADL, .pps_id = 1, .slice_type = 2}, sps1, pps1));
  const bytes au3 = h265_slice_unit(following({.pps_id = 1, .poc_lsb = 1, .st_rps = {.s0 = {-1}}}, sps1, pps1));
  const bytes input = cat({au0, au1, au2_head, au2_slice, au3});
  auto again = [](const char* kind, int id, int unit, int au) {
    return std::string(kind) + " " + std::to_string(id) + " of nalu " + std::to_string(unit) +
           " sent again, in access unit " + std::to_string(au) + ", before its first slice\n";
  };
  const std::string ones_again_at_2 = again("VPS", 1, 1, 2) + again("SPS", 1, 3, 2) + again("PPS", 1, 5, 2);
  struct {
    const char* name;
    std::vector<std::string> ranges;
    bytes output;
    std::string listing;
  } cases[] = {
      {"the sets of id 1 after those the access unit sends",
       {"2-"},
       cat({au2_head, ones, au2_slice, au3}),
       ones_again_at_2},
      {"each picture the sets it needs",
       {"1", "3"},
       cat({zeros, au1, ones, au3}),
       again("VPS", 0, 0, 1) + again("SPS", 0, 2, 1) + again("PPS", 0, 4, 1) + again("VPS", 1, 1, 3) +
           again("SPS", 1, 3, 3) + again("PPS", 1, 5, 3)},
      {"none while dropping", {"0", "2-"}, cat({au0, au2_head, au2_slice, au3}), ""},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, annexb::INPUT_BLOCK_SIZE}) {
      const mark_result r = run_keep(input, c.ranges, chunk);
      EXPECT_EQ(r.failure, FAIL_NONE) << c.name;
      EXPECT_EQ(r.output, c.output) << c.name << ", chunk " << chunk;
      EXPECT_EQ(r.listing, c.listing) << c.name << ", chunk " << chunk;
    }
  }
}

// A long set is copied as a short one is, up to PARAMETER_COPY_MAX bytes:
// an H.265 SPS of 3,147 bytes goes again, whole, when only a dropped
// access unit sent it; as a later access unit sent it when that one
// differs from what the output holds, and not at all when it is the same.
// One longer than the cap is not sent again, and the warning names it.
TEST(Keep, SendsALongParameterSetAgain) {
  using namespace annexb;
  const h265_sps_shape hrd = h265_long_hrd_sps();
  h265_sps_shape other = hrd;
  other.bit_rate_step++;
  // SPS units of `size` bytes, of extension data (each byte of it adds
  // one).
  auto of_size = [](size_t size) {
    return h265_sps_shape{.extension_bytes = 1 + size - h265_sps_unit({.extension_bytes = 1}).size()};
  };
  const h265_sps_shape at_cap = of_size(PARAMETER_COPY_MAX);
  const h265_sps_shape past_cap = of_size(PARAMETER_COPY_MAX + 1);
  ASSERT_EQ(h265_sps_unit(at_cap).size(), PARAMETER_COPY_MAX);
  const h265_pps_shape pps{};
  const bytes pps_unit = h265_pps_unit(pps);
  auto vps = [](const h265_sps_shape& sps) {
    return h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({.max_sub_layers = sps.max_sub_layers}));
  };
  auto segment = [&](h265_slice_shape shape) { return h265_slice_unit(following(shape, hrd, pps)); };
  const bytes idr = segment({.nal_type = H265_IDR_W_RADL, .slice_type = 2});
  const bytes trail = segment({.poc_lsb = 1, .st_rps = {.s0 = {-1}}});
  // Units 0 to 3, 4, 5 and 6 (the SPS sent anew), 7.
  auto au0 = [&](const h265_sps_shape& sps) { return cat({vps(sps), h265_sps_unit(sps), pps_unit, idr}); };
  auto input = [&](const h265_sps_shape& sps, const h265_sps_shape& anew) {
    return cat({au0(sps), trail, h265_sps_unit(anew), idr, trail});
  };
  const std::string in_3 = " sent again, in access unit 3, before its first slice\n";
  const std::string all_three = "VPS 0 of nalu 0" + in_3 + "SPS 0 of nalu 5" + in_3 + "PPS 0 of nalu 2" + in_3;
  const struct {
    const char* name;
    bytes input;
    std::vector<std::string> ranges;
    bytes output;
    std::string listing;
    bool warns;  // of a missing SPS
  } cases[] = {
      {"all three sets, the SPS as sent last", input(hrd, hrd), {"3-"},
       cat({vps(hrd), h265_sps_unit(hrd), pps_unit, trail}), all_three, false},
      {"an SPS that differs from the one kept", input(hrd, other), {"0", "3"},
       cat({au0(hrd), h265_sps_unit(other), trail}), "SPS 0 of nalu 5" + in_3, false},
      {"an SPS the same as the one kept", input(hrd, hrd), {"0", "3"}, cat({au0(hrd), trail}), "", false},
      {"an SPS at the cap", input(at_cap, at_cap), {"3-"},
       cat({vps(at_cap), h265_sps_unit(at_cap), pps_unit, trail}), all_three, false},
      {"an SPS past the cap", input(past_cap, past_cap), {"3-"}, cat({vps(past_cap), pps_unit, trail}),
       "VPS 0 of nalu 0" + in_3 + "PPS 0 of nalu 2" + in_3, true},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, INPUT_BLOCK_SIZE}) {
      const mark_result r = run_keep(c.input, c.ranges, chunk);
      EXPECT_EQ(r.failure, FAIL_NONE) << c.name;
      EXPECT_EQ(r.output, c.output) << c.name << ", chunk " << chunk;
      EXPECT_EQ(r.listing, c.listing) << c.name << ", chunk " << chunk;
      EXPECT_EQ(r.warnings.find("params 3 sps 1") != std::string::npos, c.warns) << c.name << ": " << r.warnings;
      EXPECT_EQ(r.warnings.find("params") != std::string::npos, c.warns) << c.name << ": " << r.warnings;
    }
  }
}

TEST(KeepArgs, RangesAreReadMergedAndRefusedWithAReason) {
  std::vector<std::string> texts = {"10-", "3", "4-6", "8-12", "20"};
  std::vector<char*> args;
  for (std::string& t : texts) args.push_back(t.data());
  std::vector<keep_range> ranges;
  const char* bad = nullptr;
  const char* why = nullptr;
  keep_count counted = KEEP_TIME;
  ASSERT_TRUE(parse_keep_ranges(args.data(), 5, &ranges, &counted, &bad, &why));
  EXPECT_EQ(counted, KEEP_ACCESS_UNITS);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].first, 3u);
  EXPECT_EQ(ranges[0].last, 6u);
  EXPECT_EQ(ranges[1].first, 8u);
  EXPECT_EQ(ranges[1].last, UINT64_MAX);
  for (const char* text : {"x", "5-3", "-4", "1:on", ""}) {
    char* one[] = {const_cast<char*>(text)};
    EXPECT_FALSE(parse_keep_ranges(one, 1, &ranges, &counted, &bad, &why)) << text;
    EXPECT_STREQ(bad, text);
    EXPECT_NE(why, nullptr);
  }
}

// frames: and time: ranges: display places, and times in seconds or as
// ffmpeg writes them, kept as microseconds from S to E - 1; ranges of one
// kind only.
TEST(KeepArgs, FramesAndTimesAreReadAndRefusedWithAReason) {
  constexpr uint64_t END = UINT64_MAX;
  const struct {
    std::vector<std::string> texts;
    keep_count counted;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // first, last, after merging
  } read[] = {
      {{"frames:200-", "frames:90-179", "frames:5"}, KEEP_FRAMES, {{5, 5}, {90, 179}, {200, END}}},
      {{"time:3-6"}, KEEP_TIME, {{3000000, 5999999}}},
      {{"time:3.5-", "time:00:00:01.250-0:02"}, KEEP_TIME, {{1250000, 1999999}, {3500000, END}}},
      {{"time:1:02:03.000004-1:02:03.000005", "time:75:00-"}, KEEP_TIME, {{3723000004, 3723000004}, {4500000000, END}}},
      {{"time:0-1", "time:1-2.5"}, KEEP_TIME, {{0, 2499999}}},  // touching: one
  };
  for (const auto& c : read) {
    const parsed_ranges p = parse_ranges(c.texts);
    ASSERT_TRUE(p.read) << c.texts[0] << ": " << p.why;
    EXPECT_EQ(p.counted, c.counted) << c.texts[0];
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const keep_range& r : p.ranges) got.emplace_back(r.first, r.last);
    EXPECT_EQ(got, c.ranges) << c.texts[0];
  }
  const struct {
    std::vector<std::string> texts;
    const char* why;  // the start of the reason
  } refused[] = {
      {{"frames:"}, "a range is frames:A"},
      {{"frames:9-4"}, "the range ends before it begins"},
      {{"time:3"}, "a time range is time:S-E or time:S-"},
      {{"time:6-3"}, "a time range ends after it begins"},
      {{"time:3-3"}, "a time range ends after it begins"},
      {{"time:1.1234567-"}, "a time range is"},  // past the microsecond
      {{"time:1:60-"}, "a time range is"},       // seconds below 60 after a colon
      {{"time:1:60:00-"}, "a time range is"},
      {{"time:1::2-"}, "a time range is"},
      {{"time:1:2:3:4-"}, "a time range is"},
      {{"time:.5-"}, "a time range is"},
      {{"3", "frames:4"}, "access unit, frames: and time: ranges do not mix"},
      {{"time:1-2", "frames:4"}, "access unit, frames: and time: ranges do not mix"},
  };
  for (const auto& c : refused) {
    const parsed_ranges p = parse_ranges(c.texts);
    EXPECT_FALSE(p.read) << c.texts.back();
    EXPECT_EQ(p.bad, c.texts.back());
    EXPECT_EQ(p.why.rfind(c.why, 0), 0u) << c.texts.back() << ": " << p.why;
  }
}

namespace pictures {

// Access units 0 to 9 of a stream that shows its pictures out of decode
// order, as B pictures do: displayed 0 3 1 2 6 4 5 7 8, IDR pictures at 0
// and 7, and last a picture whose header does not parse, never shown.
bytes reordered_stream() {
  auto shown_at = [](uint32_t frame_num, uint32_t poc_lsb, int nal_ref_idc) {
    slice_shape s = frame(frame_num);
    s.poc_lsb = poc_lsb;
    s.nal_ref_idc = nal_ref_idc;
    return slice(s);
  };
  slice_shape second_idr = frame(0);
  second_idr.idr_pic_id = 1;
  return cat({sps(), pps(), slice(frame(0)), shown_at(1, 6, 2), shown_at(2, 2, 0), shown_at(2, 4, 0),
              shown_at(2, 12, 2), shown_at(3, 8, 0), shown_at(3, 10, 0), slice(second_idr), shown_at(1, 2, 2),
              nal_unit(0x41, bytes(8, 0))});
}

}  // namespace pictures

// keep frames: and time: keep the access units whose pictures the listing
// shows in the ranges, as keep of those access units would, whatever the
// reads: the same bytes, parameter set lines and cut warnings.
TEST(Keep, FramesAndTimesKeepTheAccessUnitsOfThePicturesShownThere) {
  using namespace pictures;
  const bytes reordered = reordered_stream();
  const std::vector<std::string> places = {"0", "3", "1", "2", "6", "4", "5", "7", "8", "-"};
  ASSERT_EQ(columns_of(run_mark(reordered, MODE_LIST, {}, annexb::INPUT_BLOCK_SIZE).listing, {"display"}), places);
  const bytes fields = poc_type_2_field_pairs();
  const picture_rate ten{10, 1};
  const picture_rate ntsc{30000, 1001};
  const struct {
    const char* name;
    const bytes& input;
    std::vector<std::string> ranges;
    picture_rate rate;
    std::vector<std::string> access_units;  // the same cut by access units
  } cases[] = {
      {"the places of a run in decode order", reordered, {"frames:1-3"}, {}, {"1-3"}},
      {"places whose pictures lie apart in decode order", reordered, {"frames:2-4"}, {}, {"1", "3", "5"}},
      {"one place, and to the end: the picture never shown goes with the one before", reordered,
       {"frames:0", "frames:8-"}, {}, {"0", "8-"}},
      {"a picture never shown is dropped with the one before", reordered, {"frames:7"}, {}, {"7"}},
      {"from a place past the IDR picture", reordered, {"frames:5-"}, {}, {"4", "6-"}},
      {"a field pair whole", fields, {"frames:1"}, {}, {"1-2"}},
      {"times at a rate", reordered, {"time:0.2-0.5"}, ten, {"1", "3", "5"}},
      {"the start kept, the end not", reordered, {"time:0.3-0.4"}, ten, {"1"}},
      {"times as listed, to the microsecond", reordered, {"time:0.033367-0.066733"}, ntsc, {"2"}},
      {"a time as ffmpeg writes it", reordered, {"time:00:00:00.7-"}, ten, {"7-"}},
  };
  for (const auto& c : cases) {
    const mark_result want = run_keep(c.input, c.access_units, annexb::INPUT_BLOCK_SIZE);
    ASSERT_EQ(want.failure, annexb::FAIL_NONE) << c.name;
    for (size_t chunk : {size_t{1}, size_t{7}, annexb::INPUT_BLOCK_SIZE}) {
      const mark_result r = run_keep(c.input, c.ranges, chunk, c.rate);
      EXPECT_EQ(r.failure, annexb::FAIL_NONE) << c.name;
      EXPECT_EQ(r.output, want.output) << c.name << ", chunk " << chunk;
      EXPECT_EQ(r.listing, want.listing) << c.name << ", chunk " << chunk;
      EXPECT_EQ(r.warnings, want.warnings) << c.name << ", chunk " << chunk;
    }
  }
  // time: on a stream without a rate, and none given: refused at the first
  // picture, before anything is written.
  const mark_result no_rate = run_keep(reordered, {"time:0-1"}, annexb::INPUT_BLOCK_SIZE);
  EXPECT_EQ(no_rate.failure, annexb::FAIL_REFUSED);
  EXPECT_EQ(no_rate.failure_unit, 0u);
  EXPECT_TRUE(no_rate.output.empty());
}

// An input read through the scout: its bytes, chunk at a time, then a
// read error at fail_at; or, with fail_at past them, a wait for bytes that
// never come, as from a live input, until the run stops the read (at most
// ten seconds, said in waited_out).
struct live_input {
  const bytes* input = nullptr;
  size_t chunk = annexb::INPUT_BLOCK_SIZE;
  size_t fail_at = SIZE_MAX;
  size_t pos = 0;
  std::mutex lock;
  std::condition_variable woken;
  bool stopped = false;
  bool waited_out = false;
};

long long read_live(void* ctx, uint8_t* buf, size_t cap) {
  auto* in = static_cast<live_input*>(ctx);
  if (in->pos == in->fail_at) return -EIO;
  const size_t until = std::min(in->fail_at, in->input->size());
  if (in->pos < until) {
    const size_t n = std::min({cap, in->chunk, until - in->pos});
    std::copy_n(in->input->data() + in->pos, n, buf);
    in->pos += n;
    return static_cast<long long>(n);
  }
  std::unique_lock<std::mutex> hold(in->lock);
  in->waited_out = !in->woken.wait_for(hold, std::chrono::seconds(10), [in] { return in->stopped; });
  return -ECANCELED;
}

void stop_live(void* ctx) {
  auto* in = static_cast<live_input*>(ctx);
  const std::lock_guard<std::mutex> hold(in->lock);
  in->stopped = true;
  in->woken.notify_all();
}

// An output that fails at its first write.
int write_nothing(void*, const iovec*, int) { return -ENOSPC; }

struct live_run {
  annexb::failure_record failure;
  bytes output;
};

live_run keep_live(live_input* in, const char* range, bool output_fails) {
  const parsed_ranges parsed = parse_ranges({range});
  const std::vector<keep_range>& ranges = parsed.ranges;
  live_run r{};
  std::string lines;
  const byte_sink output = output_fails ? byte_sink{write_nothing, nullptr} : byte_sink{append_memory<bytes>, &r.output};
  mark_state ms;
  EXPECT_TRUE(mark_init(&ms, byte_source{read_live, in}, output, byte_sink{append_memory<std::string>, &lines},
                        MODE_KEEP, nullptr, 0));
  EXPECT_TRUE(mark_keep_pictures(&ms, ranges.data(), ranges.size(), parsed.counted, {}, stop_live, in));
  mark_stream(&ms);
  r.failure = ms.failure;
  mark_release(&ms);
  return r;
}

// A read error reaches the run as its own read would meet it, after the
// bytes before it: what was written is what the whole run writes up to
// there. Long streams come through in reads of any size. And the scout
// stops wherever the run stops: waiting for input that does not come, or
// for the run to take the bytes it read ahead.
TEST(Keep, FramesAndTimesEndAsTheRunDoes) {
  using namespace pictures;
  const bytes reordered = reordered_stream();
  const bytes whole = run_keep(reordered, {"frames:0-"}, annexb::INPUT_BLOCK_SIZE).output;
  for (size_t chunk : {size_t{1}, annexb::INPUT_BLOCK_SIZE}) {
    live_input in;
    in.input = &reordered;
    in.chunk = chunk;
    in.fail_at = reordered.size() / 2;
    const live_run r = keep_live(&in, "frames:0-", false);
    EXPECT_EQ(r.failure.kind, annexb::FAIL_READ) << "chunk " << chunk;
    EXPECT_EQ(r.failure.err, EIO) << "chunk " << chunk;
    EXPECT_TRUE(std::equal(r.output.begin(), r.output.end(), whole.begin())) << "chunk " << chunk;
  }
  // 40 pictures in order, decided long before the input stops; and 40 of
  // a sixteenth of the scout's bound each, read ahead past it.
  bytes short_pictures = cat({sps(), pps()});
  bytes long_pictures = short_pictures;
  for (uint32_t n = 0; n < 40; n++) {
    short_pictures = cat({short_pictures, slice(in_periods(n, 16))});
    long_pictures = cat({long_pictures, slice(in_periods(n, 16)), bytes(SCOUT_AHEAD_BYTES / 16, 0x55)});
  }
  ASSERT_GT(long_pictures.size(), SCOUT_AHEAD_BYTES);
  // Long reads are handed over where the scout read them, short ones
  // copied: the bytes come out the same either way.
  const bytes in_order = run_keep(long_pictures, {"5-30"}, annexb::INPUT_BLOCK_SIZE).output;
  for (size_t chunk : {size_t{1000}, size_t{100000}, annexb::INPUT_BLOCK_SIZE}) {
    EXPECT_EQ(run_keep(long_pictures, {"frames:5-30"}, chunk).output, in_order) << "chunk " << chunk;
  }
  for (const bytes* input : {&short_pictures, &long_pictures}) {
    live_input in;
    in.input = input;
    const live_run r = keep_live(&in, "frames:0-", true);
    EXPECT_EQ(r.failure.kind, annexb::FAIL_WRITE);
    EXPECT_FALSE(in.waited_out);
  }
}

// A recovery point is read from an SEI as far as it is kept: in front of a
// long user data message it is seen (and its count listed); behind one that
// runs past what is kept it is not, and that is said.
TEST(Mark, RecoveryPointsInLongSeiUnits) {
  using namespace pictures;
  auto sei_unit = [](bool recovery_first) {
    bytes recovery = hex("06 01 E4");  // recovery_frame_cnt 0, exact_match and broken_link 1, 2 bits of 0
    bytes user_data = {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x34};  // 2074 bytes
    user_data.insert(user_data.end(), 2074, 0x5A);
    bytes rbsp = recovery_first ? cat({recovery, user_data}) : cat({user_data, recovery});
    rbsp.push_back(0x80);
    return nal_unit(0x06, rbsp);
  };
  const bytes headers_once = cat({sps(), pps(), slice(frame(0)), slice(frame(1))});
  for (bool first : {true, false}) {
    const bytes input = cat({headers_once, sei_unit(first), slice(frame(2)), slice(frame(3))});
    mark_result r = run_mark(input, MODE_MARK, {"1-1:off"}, annexb::INPUT_BLOCK_SIZE);
    EXPECT_EQ(r.warnings.empty(), first) << first << ": " << r.warnings;
    r = run_mark(input, MODE_LIST, {}, annexb::INPUT_BLOCK_SIZE);
    EXPECT_EQ(r.listing.find("\trecovery:0\t") != std::string::npos, first) << r.listing;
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
    EXPECT_EQ(parse_marker_request(c.text, &r) == nullptr, c.ok) << c.text;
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
  ASSERT_EQ(parse_marker_request("100-199:off", &r), nullptr);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].access_unit, 100u);
  EXPECT_EQ(r[0].code, annexb::SWITCH_CODE_OFF);
  EXPECT_FALSE(r[0].closes_range);
  EXPECT_EQ(r[1].access_unit, 200u);
  EXPECT_EQ(r[1].code, annexb::SWITCH_CODE_PASS);
  EXPECT_TRUE(r[1].closes_range);
  std::vector<marker_request> one;
  ASSERT_EQ(parse_marker_request("5-5:OFF", &one), nullptr);
  EXPECT_EQ(one.at(1).access_unit, 6u);
  // To the end: the off marker alone.
  for (const char* open : {"150-:off", "0-18446744073709551615:off"}) {
    std::vector<marker_request> to_end;
    ASSERT_EQ(parse_marker_request(open, &to_end), nullptr) << open;
    ASSERT_EQ(to_end.size(), 1u) << open;
    EXPECT_EQ(to_end[0].code, annexb::SWITCH_CODE_OFF) << open;
  }
  // Only off makes a range, and the last access unit must not come first;
  // each refusal says why.
  const struct {
    const char* text;
    const char* why;
  } bad_ones[] = {{"100-199:on", "a range takes off: A-B:off"},
                  {"100-199:0x00", "a range takes off: A-B:off"},
                  {"200-100:off", "the range ends before it begins"},
                  {"-5:off", "an access unit is a number of decimal digits"},
                  {"1-2-3:off", "an access unit is a number of decimal digits"},
                  {"12:maybe", "the code is on, off, latch or a byte in hex (0x12)"},
                  {"12", "a pair is AU:CODE"}};
  for (const auto& b : bad_ones) {
    std::vector<marker_request> none;
    const char* why = parse_marker_request(b.text, &none);
    EXPECT_STREQ(why, b.why) << b.text;
    EXPECT_TRUE(none.empty()) << b.text;
  }
  // Ranges and pairs sort together by access unit, and a bad one is named.
  std::vector<std::string> texts = {"30:latch", "10-19:off", "20:0x12"};
  std::vector<char*> args;
  for (std::string& t : texts) args.push_back(t.data());
  std::vector<marker_request> all;
  const char* bad = nullptr;
  const char* why = nullptr;
  ASSERT_TRUE(parse_marker_requests(args.data(), 3, &all, &bad, &why));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].access_unit, 10u);
  EXPECT_EQ(all[1].access_unit, 20u);
  EXPECT_EQ(all[1].code, annexb::SWITCH_CODE_PASS);
  EXPECT_EQ(all[2].code, 0x12);
  EXPECT_EQ(all[3].access_unit, 30u);
  std::string wrong = "7:maybe";
  args[1] = wrong.data();
  EXPECT_FALSE(parse_marker_requests(args.data(), 3, &all, &bad, &why));
  EXPECT_STREQ(bad, "7:maybe");
}

// H.265: the access units of 7.4.2.4.4 in the listing, strip byte for
// byte, and markers where the listing puts their access units.
TEST(Mark, H265StreamsAreListedMarkedAndStripped) {
  using namespace annexb;
  const h265_sps_shape sps{};
  const h265_pps_shape pps{};
  auto slice = [&](h265_slice_shape shape) { return h265_slice_unit(following(shape, sps, pps)); };
  const bytes marker = hex("00 00 01 26 1C 01 00 80");  // IDR_W_RADL of layer 3, TemporalId 3
  const bytes input = cat({
      h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({})), h265_sps_unit(sps), h265_pps_unit(pps),
      slice({.nal_type = H265_IDR_W_RADL, .slice_type = 2}),
      h265_nal_unit(H265_SUFFIX_SEI, 0, 0, h265_sei_rbsp({sei_message(5, bytes(20, 0x11))})),
      // A recovery point (recovery_poc_cnt 0) and a picture of two slice
      // segments, then a marker: it stays with it.
      h265_nal_unit(H265_PREFIX_SEI, 0, 0, h265_sei_rbsp({h265_recovery_point(0, false, false)})),
      slice({.poc_lsb = 1, .st_rps = {.s0 = {-1}}}),
      slice({.first_slice_segment_in_pic = false, .address = 40, .poc_lsb = 1, .st_rps = {.s0 = {-1}}}), marker,
      // A delimiter begins the next; a unit of layer 1 and an end of
      // sequence stay with it.
      h265_nal_unit(H265_AUD, 0, 0, {0x50}), slice({.poc_lsb = 2, .st_rps = {.s0 = {-1}}}),
      h265_nal_unit(H265_TRAIL_R, 1, 0, {0x80, 0x80}), h265_nal_unit(H265_EOS, 0, 0, {}),
      // After the end of sequence a CRA picture counts from 0 (without it,
      // lsb 200 after 2 would read as -56), and drops the pictures that
      // still wait for output (the SPS lets two wait): 1 and 2 are never
      // shown.
      slice({.nal_type = H265_CRA_NUT, .slice_type = 2, .poc_lsb = 200}),
  });
  const char* const want =
      "au\toffset\tbytes\tunits\tslice\trandom\tdisplay\tpts\tpoc\tstructure\ttype\ttid\n"
      "0\t*\t*\t32,33,34,19,40\tI\tIDR\t0\t-\t0\tframe\tIDR_W_RADL\t0\n"
      "1\t*\t*\t39,1,1,19L3\tP,P\trecovery:0\t-\t-\t1\tframe\tTRAIL_R\t0\n"
      "2\t*\t*\t35,1,1L1,36\tP\t-\t-\t-\t2\tframe\tTRAIL_R\t0\n"
      "3\t*\t*\t21\tI\tCRA\t1\t-\t200\tframe\tCRA_NUT\t0\n";
  for (size_t chunk : {size_t{3}, annexb::INPUT_BLOCK_SIZE}) {
    const mark_result listed = run_mark(input, MODE_LIST, {}, chunk);
    EXPECT_EQ(listed.failure, FAIL_NONE);
    // The offsets and sizes aside.
    std::string lines;
    std::istringstream in(listed.listing);
    for (std::string line; std::getline(in, line);) {
      const size_t a = line.find('\t');
      const size_t b = line.find('\t', a + 1);
      const size_t c = line.find('\t', b + 1);
      lines += line.rfind("au\t", 0) == 0 ? line + "\n" : line.substr(0, a) + "\t*\t*" + line.substr(c) + "\n";
    }
    EXPECT_EQ(lines, want) << "chunk " << chunk;
    EXPECT_EQ(listed.access_units, 4u);
    const mark_result stripped = run_mark(input, MODE_STRIP, {}, chunk);
    EXPECT_EQ(stripped.failure, FAIL_NONE);
    bytes without_marker = input;
    const auto at = std::search(without_marker.begin(), without_marker.end(), marker.begin(), marker.end());
    without_marker.erase(at, at + static_cast<long>(marker.size()));
    EXPECT_EQ(stripped.output, without_marker);
  }
  // An off marker before access unit 2 goes right after the marker that
  // ends access unit 1, and strips back to the input.
  const mark_result marked = run_mark(input, MODE_MARK, {"2:off"}, annexb::INPUT_BLOCK_SIZE);
  EXPECT_EQ(marked.failure, FAIL_NONE);
  EXPECT_EQ(marked.listing, "marker 0x00 at access unit 2, before nalu 9\n");
  bytes with_marker = input;
  const auto after_marker = std::search(with_marker.begin(), with_marker.end(), marker.begin(), marker.end()) + 8;
  with_marker.insert(after_marker, marker.begin(), marker.end());
  EXPECT_EQ(marked.output, with_marker);
  EXPECT_EQ(run_mark(marked.output, MODE_STRIP, {}, annexb::INPUT_BLOCK_SIZE).output,
            run_mark(input, MODE_STRIP, {}, annexb::INPUT_BLOCK_SIZE).output);
}

// H.265 cuts judged by the reference picture sets: the pictures each set
// marks as used must be kept and decodable, RASL pictures of a CRA picture
// that begins the cut are dropped by decoders, the VPS counts as the SPS
// and PPS do, and fields pair in output order.
TEST(Mark, WarnsOfH265CutsThatWillNotDecode) {
  using namespace annexb;
  const h265_sps_shape sps{};
  const h265_pps_shape pps{};
  const bytes parameters = cat({h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({})), h265_sps_unit(sps), h265_pps_unit(pps)});
  // A picture of a type, order count lsb and set (the deltas before and
  // after it; used_* false marks one kept for later pictures only).
  auto picture = [&](int type, uint32_t lsb, st_rps_shape rps) {
    const bool intra = h265_is_irap(type);
    return h265_slice_unit(following({.nal_type = type, .slice_type = intra ? 2u : 1u, .poc_lsb = lsb, .st_rps = rps},
                                     sps, pps));
  };
  // 0 IDR (0), 1 TRAIL_R (1), 2 TRAIL_N (2), 3 TRAIL_R (3), 4 CRA (8)
  // with the parameter sets again, keeping 3 for its RASL pictures 5 (6)
  // and 6 (7), then 7 TRAIL_R (9).
  const bytes gop_to_3 = cat({parameters, picture(H265_IDR_W_RADL, 0, {}), picture(H265_TRAIL_R, 1, {.s0 = {-1}}),
                              picture(H265_TRAIL_N, 2, {.s0 = {-1}}), picture(H265_TRAIL_R, 3, {.s0 = {-2}})});
  const bytes gop_from_4 = cat({parameters, picture(H265_CRA_NUT, 8, {.s0 = {-5}, .used_s0 = {false}}),
                                picture(H265_RASL_R, 6, {.s0 = {-3}, .s1 = {2}}),
                                picture(H265_RASL_N, 7, {.s0 = {-1}, .s1 = {1}}),
                                picture(H265_TRAIL_R, 9, {.s0 = {-1}})});
  const bytes gop = cat({gop_to_3, gop_from_4});
  // 0 IDR (0), 1 TRAIL_R (1), 2 an intra TRAIL_R (2) whose set marks 1
  // used, 3 TRAIL_R (3) referring to 2.
  const bytes intra_trail =
      cat({parameters, picture(H265_IDR_W_RADL, 0, {}), picture(H265_TRAIL_R, 1, {.s0 = {-1}}),
           h265_slice_unit(following({.nal_type = H265_TRAIL_R, .slice_type = 2, .poc_lsb = 2, .st_rps = {.s0 = {-1}}},
                                     sps, pps)),
           picture(H265_TRAIL_R, 3, {.s0 = {-1}})});
  // The same with an end of sequence of layer 1 in access unit 3, and from
  // 4 on alone: a stream that begins at the CRA picture.
  const bytes layer1_eos = cat({gop_to_3, h265_nal_unit(H265_EOS, 1, 0, {}), gop_from_4});
  // A VPS sent anew, with other content, in access unit 2.
  const bytes vps_again = cat({parameters, picture(H265_IDR_W_RADL, 0, {}), picture(H265_TRAIL_R, 1, {.s0 = {-1}}),
                               h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({.max_sub_layers = 2})),
                               picture(H265_TRAIL_N, 2, {.s0 = {-1}}), picture(H265_TRAIL_R, 3, {.s0 = {-2}})});
  // An end of sequence in access unit 1; a new sequence from 2 on, with a
  // CRA picture at 4 and its RASL picture at 5.
  const bytes after_eos =
      cat({parameters, picture(H265_IDR_W_RADL, 0, {}), picture(H265_TRAIL_R, 1, {.s0 = {-1}}),
           h265_nal_unit(H265_EOS, 0, 0, {}), picture(H265_IDR_N_LP, 0, {}), picture(H265_TRAIL_R, 1, {.s0 = {-1}}),
           picture(H265_CRA_NUT, 8, {.s0 = {-7}, .used_s0 = {false}}),
           picture(H265_RASL_R, 6, {.s0 = {-5}, .s1 = {2}})});
  // An end of sequence right before the CRA picture at 3, whose RASL
  // picture at 4 the stream's decoders drop.
  const bytes eos_before_cra =
      cat({parameters, picture(H265_IDR_W_RADL, 0, {}), picture(H265_TRAIL_R, 1, {.s0 = {-1}}),
           picture(H265_TRAIL_R, 2, {.s0 = {-1}}), h265_nal_unit(H265_EOS, 0, 0, {}),
           picture(H265_CRA_NUT, 8, {}), picture(H265_RASL_R, 6, {.s0 = {-4}, .s1 = {2}})});
  // The same, the CRA picture on another SPS (wider) sent with it: a cut
  // without the end of sequence changes the SPS inside a sequence, where
  // the cut's decoder begins a new one, as ffmpeg does. It drops the RASL
  // picture, and shows the picture that waits for output at 1 first.
  h265_sps_shape wider_sps = sps;
  wider_sps.width = 352;
  auto wider = [&](int type, uint32_t lsb, st_rps_shape rps) {
    const bool intra = h265_is_irap(type);
    return h265_slice_unit(
        following({.nal_type = type, .slice_type = intra ? 2u : 1u, .poc_lsb = lsb, .st_rps = rps}, wider_sps, pps));
  };
  const bytes eos_before_wider_cra =
      cat({parameters, picture(H265_IDR_W_RADL, 0, {}), picture(H265_TRAIL_R, 1, {.s0 = {-1}}),
           picture(H265_TRAIL_R, 2, {.s0 = {-1}}), h265_nal_unit(H265_EOS, 0, 0, {}),
           h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({})), h265_sps_unit(wider_sps), h265_pps_unit(pps),
           wider(H265_CRA_NUT, 8, {}), wider(H265_RASL_R, 6, {.s0 = {-4}, .s1 = {2}})});
  // An IDR picture at 3 with no_output_of_prior_pics_flag: the stream's
  // decoders drop 1 and 2, which wait for output there (the reorder bound
  // is 2).
  const bytes no_output_idr =
      cat({parameters, picture(H265_IDR_W_RADL, 0, {}), picture(H265_TRAIL_R, 1, {.s0 = {-1}}),
           picture(H265_TRAIL_R, 2, {.s0 = {-1}}),
           h265_slice_unit(following({.nal_type = H265_IDR_N_LP, .no_output_of_prior_pics = true, .slice_type = 2},
                                     sps, pps)),
           picture(H265_TRAIL_R, 1, {.s0 = {-1}})});
  // Fields in decode order 0 1 4 5 2 3 (order counts), each referring to
  // the first pair alone: the pairs in output order are access units 0-1,
  // 4-5 and 2-3.
  h265_sps_shape field_sps = sps;
  field_sps.vui = true;
  field_sps.field_seq = true;
  field_sps.frame_field_info_present = true;
  bytes fields = cat({h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({})), h265_sps_unit(field_sps), h265_pps_unit(pps)});
  const uint32_t field_pocs[] = {0, 1, 4, 5, 2, 3};
  for (const uint32_t poc : field_pocs) {
    const bytes timing = h265_nal_unit(H265_PREFIX_SEI, 0, 0, h265_sei_rbsp({h265_pic_timing(poc % 2 == 0 ? 1 : 2)}));
    st_rps_shape rps;
    if (poc > 1) rps.s0 = {-static_cast<int32_t>(poc - 1), -static_cast<int32_t>(poc)};
    if (poc == 1) rps.s0 = {-1};
    const int type = poc == 0 ? H265_IDR_W_RADL : H265_TRAIL_R;
    fields = cat({fields, timing,
                  h265_slice_unit(following(
                      {.nal_type = type, .slice_type = poc == 0 ? 2u : 1u, .poc_lsb = poc, .st_rps = rps}, field_sps,
                      pps))});
  }
  // Fields as above in decode order, of (order count, TemporalId), on an
  // SPS: the pairs go by output order, past the SPS's reorder bound.
  auto field_stream = [&](const h265_sps_shape& on, std::vector<std::pair<uint32_t, int>> order) {
    bytes out = cat({h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({.max_sub_layers = on.max_sub_layers})),
                     h265_sps_unit(on), h265_pps_unit(pps)});
    for (const auto& [poc, tid] : order) {
      const bytes timing = h265_nal_unit(H265_PREFIX_SEI, 0, 0, h265_sei_rbsp({h265_pic_timing(poc % 2 == 0 ? 1 : 2)}));
      st_rps_shape rps;
      if (poc > 0) rps.s0 = {-static_cast<int32_t>(poc)};
      const int type = poc == 0 ? H265_IDR_W_RADL : H265_TRAIL_R;
      out = cat(
          {out, timing,
           h265_slice_unit(following(
               {.nal_type = type, .temporal_id = tid, .slice_type = poc == 0 ? 2u : 1u, .poc_lsb = poc, .st_rps = rps},
               on, pps))});
    }
    return out;
  };
  // 0 1 4 2 5 3, the pair 2-3 on sub-layer 1: sub-layer 0 alone comes out
  // in decode order, the whole stream two fields late.
  h265_sps_shape layered_field_sps = field_sps;
  layered_field_sps.max_sub_layers = 2;
  layered_field_sps.max_dec_pic_buffering_minus1 = {2, 4};
  layered_field_sps.max_num_reorder_pics = {0, 2};
  const bytes layered_fields = field_stream(layered_field_sps, {{0, 0}, {1, 0}, {4, 0}, {2, 1}, {5, 0}, {3, 1}});
  // Two sequences of fields with a reorder bound of one: the first one's
  // last field waits at the second IDR picture, and pairs before it.
  h265_sps_shape late_field_sps = field_sps;
  late_field_sps.max_num_reorder_pics = {1};
  const bytes two_field_sequences = field_stream(late_field_sps, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 0}, {1, 0}});
  // MaxPicOrderCntLsb 16 and long-term pictures: 0 IDR (0), 1 (6), 2 (12),
  // 3 (18, lsb 2), 4 (19) keeping 3 as long-term for later, 5 (20) and 6
  // (21) using it, by its lsb and by its whole count.
  h265_sps_shape lt_sps = sps;
  lt_sps.log2_max_poc_lsb = 4;
  lt_sps.long_term_ref_pics_present = true;
  auto lt_picture = [&](int type, uint32_t lsb, st_rps_shape rps, std::vector<lt_entry_shape> lt = {}) {
    const bool intra = h265_is_irap(type);
    return h265_slice_unit(
        following({.nal_type = type, .slice_type = intra ? 2u : 1u, .poc_lsb = lsb, .st_rps = rps, .long_term = lt},
                  lt_sps, pps));
  };
  const bytes lt_parameters =
      cat({h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({})), h265_sps_unit(lt_sps), h265_pps_unit(pps)});
  const bytes long_term =
      cat({lt_parameters, lt_picture(H265_IDR_W_RADL, 0, {}), lt_picture(H265_TRAIL_R, 6, {.s0 = {-6}}),
           lt_picture(H265_TRAIL_R, 12, {.s0 = {-6}}), lt_picture(H265_TRAIL_R, 2, {.s0 = {-6}}),
           lt_picture(H265_TRAIL_R, 3, {}, {{.poc_lsb = 2, .used = false}}),
           lt_picture(H265_TRAIL_R, 4, {.s0 = {-1}}, {{.poc_lsb = 2}}),
           lt_picture(H265_TRAIL_R, 5, {.s0 = {-1}}, {{.poc_lsb = 2, .msb_present = true}})});
  // MaxPicOrderCntLsb 16: 0 IDR (0), 1 (8), 2 (16, lsb 0), then a CRA
  // picture at 3 (24, lsb 8) with the parameter sets again, and 4 (25)
  // after it: a cut that begins there counts them 8 and 9.
  const bytes cra_past_lsb =
      cat({lt_parameters, lt_picture(H265_IDR_W_RADL, 0, {}), lt_picture(H265_TRAIL_R, 8, {.s0 = {-8}}),
           lt_picture(H265_TRAIL_R, 0, {.s0 = {-8}}), lt_parameters, lt_picture(H265_CRA_NUT, 8, {}),
           lt_picture(H265_TRAIL_R, 9, {.s0 = {-1}})});
  // An end of sequence after 2 (16): the CRA picture at 3 counts 4 in the
  // stream, and follows 8 in a cut that drops the end of sequence.
  const bytes eos_then_cra =
      cat({lt_parameters, lt_picture(H265_IDR_W_RADL, 0, {}), lt_picture(H265_TRAIL_R, 8, {.s0 = {-8}}),
           lt_picture(H265_TRAIL_R, 0, {.s0 = {-8}}), h265_nal_unit(H265_EOS, 0, 0, {}),
           lt_picture(H265_CRA_NUT, 4, {}), lt_picture(H265_TRAIL_R, 5, {.s0 = {-1}})});
  // 0 IDR (0), 1 (8), 2 (16, lsb 0) that 3 (20) alone names, then 4 (28,
  // lsb 12) referring to 2: in a cut without 3, 4 counts 12 and its set
  // names 0 in place of 2.
  const bytes held_otherwise =
      cat({lt_parameters, lt_picture(H265_IDR_W_RADL, 0, {}), lt_picture(H265_TRAIL_R, 8, {.s0 = {-8}}),
           lt_picture(H265_TRAIL_R, 0, {.s0 = {-8, -16}}), lt_picture(H265_TRAIL_R, 4, {.s0 = {-4}}),
           lt_picture(H265_TRAIL_R, 12, {.s0 = {-12}})});
  // Fields in decode order 0 1, a CRA picture 8 with the parameter sets,
  // its RASL picture 6 and RADL picture 7, then 9: 6 and 7 pair, and a cut
  // that begins at the CRA picture leaves 7 alone.
  const bytes field_parameters =
      cat({h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({})), h265_sps_unit(field_sps), h265_pps_unit(pps)});
  bytes leading_fields;
  const struct {
    int type;
    uint32_t poc;
    st_rps_shape rps;
  } leading_field_pictures[] = {{H265_IDR_W_RADL, 0, {}},
                                {H265_TRAIL_R, 1, {.s0 = {-1}}},
                                {H265_CRA_NUT, 8, {.s0 = {-8}, .used_s0 = {false}}},
                                {H265_RASL_N, 6, {.s0 = {-6}, .s1 = {2}}},
                                {H265_RADL_N, 7, {.s1 = {1}}},
                                {H265_TRAIL_R, 9, {.s0 = {-1}}}};
  for (const auto& f : leading_field_pictures) {
    const bytes timing = h265_nal_unit(H265_PREFIX_SEI, 0, 0, h265_sei_rbsp({h265_pic_timing(f.poc % 2 == 0 ? 1 : 2)}));
    const uint32_t slice_type = h265_is_irap(f.type) ? 2u : 1u;
    if (h265_is_irap(f.type)) leading_fields = cat({leading_fields, field_parameters});
    leading_fields =
        cat({leading_fields, timing,
             h265_slice_unit(following(
                 {.nal_type = f.type, .slice_type = slice_type, .poc_lsb = f.poc, .st_rps = f.rps}, field_sps, pps))});
  }
  const marked_cut cases[] = {
      {"a cut that begins at the CRA picture: its RASL pictures are not output", gop, {"0-3:off"}, "rasl 5>4 2..6"},
      {"a cut that resumes at the CRA picture: its RASL pictures refer to a dropped one", gop, {"1-3:off"},
       "may-lost 5>3 2..6"},
      {"a cut of a sub-layer non-reference picture", gop, {"2-2:off"}, ""},
      {"a cut in front of an intra picture whose set marks the dropped one used: it predicts from none",
       intra_trail, {"1-1:off"}, ""},
      {"a cut of a reference: the pictures after it up to the CRA picture's own", gop, {"1-1:off"},
       "lost 2>1 4..6"},
      {"a cut of the RASL pictures alone", gop, {"5-6:off"}, ""},
      {"a cut that drops the only parameter sets and the IDR picture: the CRA picture begins anew", gop, {"0-0:off"},
       "lost 1>0 3..3; params 1 vps+sps+pps 3; rasl 5>4 2..6"},
      {"a stream that begins at a CRA picture: its RASL pictures go unsaid", gop_from_4, {"3-3:off"}, ""},
      {"an end of sequence of layer 1 is none", layer1_eos, {"7-7:off"}, ""},
      {"a VPS sent anew in a dropped access unit", vps_again, {"2-2:off"}, "params 3 vps 1"},
      {"a cut that puts the CRA picture right after an end of sequence", after_eos, {"2-3:off"}, "rasl-eos 5>4 1..5"},
      {"a cut of a whole sequence after the end of sequence", after_eos, {"4-5:off"}, ""},
      {"a cut from the end of sequence to the CRA picture: its RASL picture has no IRAP picture in front",
       after_eos, {"2-4:off"}, "rasl-first 5 1..5"},
      {"a cut of the end of sequence: the RASL picture after it shows, and so does the picture that waits there",
       eos_before_cra, {"2-2:off"}, "rasl-shown 1>3 2..4 rasl 1"},
      {"the end of sequence kept", eos_before_cra, {"1-1:off"}, "lost 2>1 1..2"},
      {"a cut of the end of sequence in front of a CRA picture on another SPS: the picture that waits shows",
       eos_before_wider_cra, {"2-2:off"}, "rasl-shown 1>3 1..1"},
      {"a cut of an IDR picture that drops what waits: the pictures that wait show", no_output_idr, {"3-4:off"},
       "waiting-shown 1>3 2..2"},
      {"the IDR picture that drops what waits kept", no_output_idr, {"4-4:off"}, ""},
      {"a cut that begins at a RASL picture: decoders drop it", gop, {"0-4:off"},
       "rasl-first 5 2..6; lost 7>4 1..7; params 7 vps+sps+pps 1"},
      {"a cut of an end of sequence: the CRA picture after it goes on counting, in order, and the picture that "
       "waits there comes out",
       eos_then_cra, {"2-2:off"}, "rasl-shown 1>3 1..1"},
      {"a cut of one field of two pairs, apart in decode order", fields, {"3-4:off"}, "field 2>3,5>4 2"},
      {"a cut of a pair of fields, apart in decode order", fields, {"4-5:off"}, ""},
      {"a cut of one field, paired by the highest sub-layer's reorder bound", layered_fields, {"3-3:off"},
       "field 5>3 1"},
      {"a cut of the last field before an IDR picture", two_field_sequences, {"3-3:off"}, "field 2>3 1"},
      {"a cut that begins at a CRA field: the RADL field of its RASL field's pair stays alone", leading_fields,
       {"0-1:off"}, "rasl 3>2 1..3; field 4>3 1"},
      {"a cut of a long-term picture: the pictures that use it, not the one that keeps it", long_term, {"3-3:off"},
       "may-lost 5>3 2..6"},
      {"a cut that begins at a CRA picture past MaxPicOrderCntLsb", cra_past_lsb, {"0-2:off"}, ""},
      {"a cut of a picture no later one uses that moves the counts: a set names another picture", held_otherwise,
       {"3-3:off"}, "order 2>4 4:12/28 1; lost 4>2 1..4"},
  };
  expect_warnings(cases);
}

}  // namespace
}  // namespace nalmark
