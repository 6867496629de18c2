#include "access_units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h264_units.h"
#include "h265_units.h"
#include "test_bytes.h"

namespace annexb {
namespace {

// What a reader hands on, as a client records it: the bytes of each access
// unit (the zeros in front of its first unit included) and its unit types
// joined by commas, the pictures told, and how the run ended.
struct read_result {
  std::vector<bytes> access_units;
  std::vector<std::string> unit_types;
  std::vector<picture_info> pictures;
  bool read;
  stream_failure failure;
  access_unit_findings findings;
  stream_codec codec;
};

read_result* recording(void* ctx) { return static_cast<read_result*>(ctx); }

void hand_on(void* ctx, const uint8_t* data, uint64_t size) {
  bytes& au = recording(ctx)->access_units.back();
  if (data == nullptr) {
    au.insert(au.end(), size, 0);
  } else {
    au.insert(au.end(), data, data + size);
  }
}

// The stream read in pieces of chunk bytes, as forced_codec when it is not
// -1.
read_result read_units(const bytes& input, size_t chunk, int forced_codec = -1) {
  read_result out{};
  const access_unit_client client{
      &out,
      [](void* ctx, uint64_t number, uint64_t, uint64_t, const picture_info*) {
        EXPECT_EQ(number, recording(ctx)->access_units.size());
        recording(ctx)->access_units.emplace_back();
        recording(ctx)->unit_types.emplace_back();
      },
      [](void* ctx, const picture_info& picture) { recording(ctx)->pictures.push_back(picture); },
      nullptr,
      nullptr,
      [](void*, uint64_t) {},
      [](void* ctx, uint64_t count) { hand_on(ctx, nullptr, count); },
      [](void* ctx, const unit_info& unit) {
        std::string& types = recording(ctx)->unit_types.back();
        types += (types.empty() ? "" : ",") + std::to_string(unit.type);
      },
      [](void* ctx, const uint8_t* data, uint64_t size, bool) { hand_on(ctx, data, size); },
      [](void*, const unit_info&) {},
      [](void*) { return true; },
      [](void*) { return NO_OUTPUT_POSITION; },
  };
  memory_source src{&input, 0, chunk, {}, 0};
  failure_record failure{};
  access_unit_reader reader;
  EXPECT_TRUE(access_units_init(&reader, byte_source{read_memory, &src}, client, &failure));
  if (forced_codec >= 0) force_stream_codec(&reader, static_cast<stream_codec>(forced_codec));
  out.read = read_access_units(&reader);
  out.failure = failure.kind;
  out.findings = reader.findings;
  out.codec = reader.codec;
  access_units_release(&reader);
  return out;
}

// H.264 units: parameter sets that parse, a delimiter, an SEI, filler,
// and slices written to them; frame 0 is an IDR picture.
const bytes SPS = sps_unit({});
const bytes PPS = pps_unit({});
const bytes DELIMITER = hex("00 00 00 01 09 10");
const bytes SEI = hex("00 00 01 06 05 01 AA 80");
const bytes FILLER = hex("00 00 01 0C FF FF 80");

bytes frame(uint32_t frame_num, uint32_t first_mb = 0) {
  return slice_unit({.idr = frame_num == 0,
                     .first_mb = first_mb,
                     .slice_type = frame_num == 0 ? 7 : 5,
                     .frame_num = frame_num,
                     .poc_lsb = 2 * frame_num});
}

TEST(AccessUnits, SlicesWithoutTheirParameterSetsFallBackToFirstMb) {
  const read_result r = read_units(concat({frame(0), frame(1), frame(1, 4), frame(1)}), INPUT_BLOCK_SIZE);
  EXPECT_GT(r.findings.slices_without_parameters, 0u);
  EXPECT_EQ(r.access_units.size(), 3u);
}

TEST(AccessUnits, UnitsBetweenPicturesAreHeldWithABound) {
  // Zero padding after a picture is held as a count, however long, and
  // the access unit after it begins in front of it.
  const bytes zeros(3 * INPUT_BLOCK_SIZE, 0);
  const read_result r = read_units(concat({SPS, PPS, frame(0), zeros, DELIMITER, frame(1)}), 4096);
  EXPECT_EQ(r.failure, FAIL_NONE);
  EXPECT_EQ(r.access_units, (std::vector<bytes>{concat({SPS, PPS, frame(0)}), concat({zeros, DELIMITER, frame(1)})}));
  // SEI past the bound between two pictures: stopped, with a message.
  bytes big_sei = hex("00 00 01 06 05");
  big_sei.insert(big_sei.end(), HELD_BYTES_MAX + 10, 0x5A);
  big_sei.push_back(0x80);
  const read_result full = read_units(concat({SPS, PPS, frame(0), big_sei, frame(1)}), INPUT_BLOCK_SIZE);
  EXPECT_FALSE(full.read);
  EXPECT_EQ(full.failure, FAIL_HELD_FULL);
  // The bound counts the records of the units held too: many units of a
  // prefix alone, a few bytes each, stop within it.
  bytes bare;
  for (int k = 0; k < 100000; k++) bare.insert(bare.end(), {0, 0, 1});
  const read_result records = read_units(concat({SPS, PPS, frame(0), bare, DELIMITER, frame(1)}), INPUT_BLOCK_SIZE);
  EXPECT_EQ(records.failure, FAIL_HELD_FULL);
  // Units that cannot begin an access unit, an SEI, then units that stay
  // with the picture before only while nothing that may begin one is held:
  // the access unit begins at the SEI, and they are in it.
  bytes mixed = concat({SPS, PPS, frame(0)});
  for (int k = 0; k < 3; k++) mixed = concat({mixed, hex("00 00 01 18 80")});
  mixed = concat({mixed, SEI, FILLER, FILLER, frame(1)});
  const read_result held = read_units(mixed, INPUT_BLOCK_SIZE);
  EXPECT_EQ(held.unit_types, (std::vector<std::string>{"7,8,5,24,24,24", "6,12,12,1"}));
}

// A recovery point goes with the picture of its access unit: one in front
// of the first picture, streamed before any picture began, with access
// unit 0's; one held after a picture with the next. Neither lasts past its
// picture.
TEST(AccessUnits, RecoveryPointsGoWithTheirOwnPicture) {
  const bytes recovery_3 = hex("00 00 01 06 06 02 24 40 80");  // recovery_frame_cnt 3, exact_match 1
  const bytes recovery_0 = hex("00 00 01 06 06 01 E4 80");     // recovery_frame_cnt 0
  const struct {
    const char* name;
    bytes input;
    std::vector<int> counts;
  } cases[] = {
      {"a count of 3 at the start, a count of 0 in front of picture 2",
       concat({recovery_3, SPS, PPS, frame(0), frame(1), recovery_0, frame(2), frame(3)}),
       {3, -1, 0, -1}},
      // As a cut that begins at an open-GOP I picture starts.
      {"a count of 0 at the start", concat({recovery_0, SPS, PPS, frame(0), frame(1)}), {0, -1}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, INPUT_BLOCK_SIZE}) {
      const read_result r = read_units(c.input, chunk);
      std::vector<int> counts;
      for (const picture_info& p : r.pictures) counts.push_back(p.recovery_point ? p.recovery_frame_cnt : -1);
      EXPECT_EQ(counts, c.counts) << c.name << ", chunk " << chunk;
    }
  }
}

// What a picture's output and timing are, as its first slice, its SPS and
// the SEI of its access unit say. A picture timing SEI waits for the
// picture's SPS, which may come after it (access unit 0's, handed on
// before any picture, and access unit 4's, which changes the layout);
// fields are no MBAFF frames.
TEST(AccessUnits, H264PicturesTellTheirOutputAndTiming) {
  const sps_shape timed{.profile_idc = 100, .level_idc = 21, .max_num_ref_frames = 4, .frame_mbs_only = false,
                        .mb_adaptive_frame_field = true, .num_units_in_tick = 1001, .time_scale = 60000,
                        .cpb_removal_delay_length = 13, .dpb_output_delay_length = 7, .pic_struct_present = true,
                        .max_num_reorder_frames = 2};
  const sps_shape untimed{.level_idc = 30, .frame_mbs_only = false, .vui = true, .fixed_frame_rate = false,
                          .nal_hrd = false, .pic_struct_present = true};
  auto timing = [](const sps_shape& sps, uint32_t pic_struct) {
    return nal_unit(0x06, concat({h264_pic_timing(sps, 2, 4, pic_struct), hex("80")}));
  };
  auto slice = [&](slice_shape s, const sps_shape& sps) { return slice_unit(following(s, sps, {})); };
  const bytes input = concat({
      timing(timed, 3), sps_unit(timed), PPS,
      slice({.idr = true, .slice_type = 7, .no_output_of_prior_pics = true}, timed),
      timing(timed, 1), slice({.frame_num = 1, .field = 1, .poc_lsb = 4}, timed),
      slice({.frame_num = 1, .field = 2, .poc_lsb = 5}, timed),
      slice({.frame_num = 2, .poc_lsb = 8, .mmcos = {{.operation = 5}}}, timed),
      timing(untimed, 4), sps_unit(untimed), PPS, slice({.idr = true, .slice_type = 7, .idr_pic_id = 1}, untimed),
  });
  struct output {
    bool mbaff, mmco5, no_output_of_prior_pics, pic_output;
    int pic_struct, reorder, dpb_size;
    uint32_t num_units_in_tick, time_scale;
    int ticks_per_picture;
    bool operator==(const output&) const = default;
  };
  const std::vector<output> want = {
      {true, false, true, true, 3, 2, 4, 1001, 60000, 2},
      {false, false, false, true, 1, 2, 4, 1001, 60000, 2},
      {false, false, false, true, -1, 2, 4, 1001, 60000, 2},
      {true, true, false, true, -1, 2, 4, 1001, 60000, 2},
      // No bitstream restriction: MaxDpbFrames of level 3 at 176x288,
      // 8100 / 198 macroblocks, at most 16. No fixed rate.
      {false, false, false, true, 4, 16, 16, 0, 0, 2},
  };
  for (size_t chunk : {size_t{1}, INPUT_BLOCK_SIZE}) {
    const read_result r = read_units(input, chunk);
    std::vector<output> got;
    for (const picture_info& p : r.pictures) {
      got.push_back({p.mbaff, p.mmco5, p.no_output_of_prior_pics, p.pic_output, p.pic_struct, p.reorder, p.dpb_size,
                     p.num_units_in_tick, p.time_scale, p.ticks_per_picture});
      EXPECT_EQ(p.max_latency_pictures, 0u);
    }
    EXPECT_EQ(got, want) << "chunk " << chunk;
  }
}

// What an H.265 picture's SPS and VPS say of its output: the buffer, the
// latency and the rate.
struct h265_output_bounds {
  int reorder;
  int dpb_size;
  uint32_t max_latency_pictures;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  int ticks_per_picture;
  bool operator==(const h265_output_bounds&) const = default;
};

h265_output_bounds bounds_of(const picture_info& p) {
  return {p.reorder, p.dpb_size, p.max_latency_pictures, p.num_units_in_tick, p.time_scale, p.ticks_per_picture};
}

// PicOutputFlag: pic_output_flag, and the RASL pictures of a CRA picture
// that starts afresh (the first, or the first after an end of sequence)
// dropped; the buffer bounds and the latency at the highest sub-layer;
// the rate from the SPS's VUI, else from the VPS, and a picture's ticks
// from the HRD's rate at the highest sub-layer.
TEST(AccessUnits, H265PicturesTellTheirOutputAndTiming) {
  const h265_pps_shape flagged{.output_flag_present = true};
  const h265_sps_shape untimed{.max_sub_layers = 2,
                               .max_dec_pic_buffering_minus1 = {1, 4},
                               .max_num_reorder_pics = {0, 2},
                               .max_latency_increase_plus1 = 5,
                               .vui = true};
  auto segment = [&](const h265_sps_shape& sps, h265_slice_shape shape) {
    return h265_slice_unit(following(shape, sps, flagged));
  };
  const bytes vps = h265_nal_unit(H265_VPS, 0, 0,
                                  h265_vps_rbsp({.max_sub_layers = 2, .timing = true, .num_units_in_tick = 1001,
                                                 .time_scale = 30000}));
  const bytes rasl = segment(untimed, {.nal_type = H265_RASL_N, .slice_type = 0, .poc_lsb = 255,
                                       .st_rps = {.s1 = {1}}});
  const bytes cra = segment(untimed, {.nal_type = H265_CRA_NUT, .slice_type = 2});
  const bytes sets = concat({vps, h265_sps_unit(untimed), h265_pps_unit(flagged)});
  const bytes input = concat({
      sets, segment(untimed, {.nal_type = H265_CRA_NUT, .no_output_of_prior_pics = true, .slice_type = 2}), rasl,
      segment(untimed, {.pic_output = false, .poc_lsb = 1, .st_rps = {.s0 = {-1}}}), cra, rasl,
      h265_nal_unit(H265_EOS, 0, 0, {}), cra, rasl,
  });
  struct output {
    bool no_output_of_prior_pics, pic_output;
    bool operator==(const output&) const = default;
  };
  const read_result r = read_units(input, INPUT_BLOCK_SIZE);
  ASSERT_EQ(r.codec, CODEC_H265);
  std::vector<output> got;
  for (const picture_info& p : r.pictures) {
    got.push_back({p.no_output_of_prior_pics, p.pic_output});
    EXPECT_EQ(bounds_of(p), (h265_output_bounds{2, 5, 6, 1001, 30000, 1}));  // a latency of 2 + 5 - 1
    EXPECT_FALSE(p.mbaff || p.mmco5);
  }
  EXPECT_EQ(got, (std::vector<output>{{true, true}, {false, false}, {false, false}, {false, true}, {false, true},
                                      {false, true}, {false, false}}));
  // The SPS's own timing before the VPS's; two ticks a picture at
  // TemporalId 1, one at 0; no latency bound.
  const h265_sps_shape timed{.max_sub_layers = 2,
                             .max_dec_pic_buffering_minus1 = {4, 4},
                             .max_num_reorder_pics = {1, 1},
                             .vui = true,
                             .timing_with_hrd = true,
                             .num_units_in_tick = 1,
                             .time_scale = 50,
                             .hrd_rates = {{.elemental_duration_minus1 = 0}, {.elemental_duration_minus1 = 1}}};
  const read_result t = read_units(
      concat({vps, h265_sps_unit(timed), h265_pps_unit(flagged),
              segment(timed, {.nal_type = H265_IDR_W_RADL, .slice_type = 2})}),
      INPUT_BLOCK_SIZE);
  ASSERT_EQ(t.pictures.size(), 1u);
  EXPECT_EQ(bounds_of(t.pictures[0]), (h265_output_bounds{1, 5, 0, 1, 50, 2}));
  EXPECT_EQ(t.pictures[0].pic_struct, -1);
}

// The headers of the first pictures of x264 and x265 streams, each slice
// cut to its first 20 bytes, read as ffmpeg's trace_headers reads them:
// x264 with tff=1, nal-hrd=vbr and force-cfr=1 at 30000/1001 frames a
// second, its picture timing in SEI units of their own; x265 with hrd=1
// and temporal-layers=1 at 25 pictures a second, two sub-layers in its
// HRD parameters.
TEST(AccessUnits, RealEncoderHeaders) {
  auto units = [](std::initializer_list<const char*> hex_units) {
    bytes out;
    for (const char* text : hex_units) {
      out.insert(out.end(), {0, 0, 0, 1});
      for (const char* c = text; c[0] != 0 && c[1] != 0; c += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(c, 2), nullptr, 16)));
      }
    }
    return out;
  };
  const bytes x264 = units({
      "67640015acd941410fcb808800001f4800075307020007a12000f425261807c50a6580", "68fba3cb22c0",
      "06000593c670465380", "0601040000432080", "6588820b17cc576d7dda781513696a55bdaef8c8",
      "0601040010832080", "419a21de57aeef7c705851b69e0be0a8836e1e01",
      "0601040020232080", "419e40df8853fffa8131205850efbc8aac434e70",
  });
  const bytes x265 = units({
      "40010c02ffff01600000030090000003000003003c00009594aca048",
      "42010201600000030090000003000003003c0000a00a080f1659594acb24995e02d01000000300100000030196014965e000f42400"
      "1e84b8003d090007a122",
      "4401c172b46240", "4e0181010f80", "4e01000780004f1a01194480", "4e0101030000a080",
      "2801af1d20bd36b4dfc4627c25cca2b018e753d8", "4e01010300016080", "0201d02149e10c63a415f79437d4a97d22beb53c",
  });
  const read_result h264 = read_units(x264, INPUT_BLOCK_SIZE);
  ASSERT_EQ(h264.pictures.size(), 3u);
  for (const picture_info& p : h264.pictures) {
    EXPECT_TRUE(p.header_read && p.mbaff);
    EXPECT_EQ(p.pic_struct, 3);  // top field first, then bottom
    EXPECT_EQ(p.reorder, 2);
    EXPECT_EQ(p.dpb_size, 4);
    EXPECT_EQ(p.num_units_in_tick, 1001u);
    EXPECT_EQ(p.time_scale, 60000u);
  }
  const read_result h265 = read_units(x265, INPUT_BLOCK_SIZE);
  ASSERT_EQ(h265.codec, CODEC_H265);
  ASSERT_EQ(h265.pictures.size(), 2u);
  for (const picture_info& p : h265.pictures) {
    EXPECT_TRUE(p.header_read);
    EXPECT_EQ(bounds_of(p), (h265_output_bounds{2, 5, 5, 1, 25, 1}));  // a latency of 2 + 4 - 1
  }
}

// H.265 field pictures take their parity from the picture timing SEI of
// their own access unit; one without it is of unknown structure, and a
// cut-off SEI is said once, for the picture it stood in front of.
TEST(AccessUnits, H265FieldsTakeTheTimingOfTheirOwnAccessUnit) {
  h265_sps_shape sps{};
  sps.vui = true;
  sps.field_seq = true;
  sps.frame_field_info_present = true;
  const h265_pps_shape pps{};
  auto field = [&](int type, uint32_t poc) {
    const uint32_t slice_type = type == H265_IDR_W_RADL ? 2 : 1;
    const st_rps_shape rps = type == H265_IDR_W_RADL ? st_rps_shape{} : st_rps_shape{.s0 = {-1}};
    const h265_slice_shape shape{.nal_type = type, .slice_type = slice_type, .poc_lsb = poc, .st_rps = rps};
    return h265_slice_unit(following(shape, sps, pps));
  };
  auto sei = [](const bytes& message) { return h265_nal_unit(H265_PREFIX_SEI, 0, 0, h265_sei_rbsp({message})); };
  const bytes cut_off = sei(sei_message(5, bytes(UNIT_HEAD_MAX + 100, 0x11)));  // user data past what is kept
  const bytes input =
      concat({h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({})), h265_sps_unit(sps), h265_pps_unit(pps),
              sei(h265_pic_timing(1)), field(H265_IDR_W_RADL, 0), sei(h265_pic_timing(2)), field(H265_TRAIL_R, 1),
              field(H265_TRAIL_R, 2), cut_off, field(H265_TRAIL_R, 3), field(H265_TRAIL_R, 4)});
  const read_result r = read_units(input, INPUT_BLOCK_SIZE);
  ASSERT_EQ(r.codec, CODEC_H265);
  std::vector<picture_structure> structures;
  std::vector<int> pic_structs;
  for (const picture_info& p : r.pictures) {
    structures.push_back(p.structure);
    pic_structs.push_back(p.pic_struct);
  }
  EXPECT_EQ(structures, (std::vector<picture_structure>{STRUCTURE_TOP_FIELD, STRUCTURE_BOTTOM_FIELD, STRUCTURE_UNKNOWN,
                                                        STRUCTURE_UNKNOWN, STRUCTURE_UNKNOWN}));
  EXPECT_EQ(pic_structs, (std::vector<int>{1, 2, -1, -1, -1}));
  EXPECT_EQ(r.findings.cut_off_sei, 1u);
}

// A parameter set is kept whole up to PARAMETER_SET_MAX bytes, prefix
// included, and read as far as it is kept: an H.264 PPS whose fields
// follow a slice group map of 7,500 bytes (8 groups over 20,000
// macroblocks), an H.265 SPS of 7 sub-layers and HRD parameters for 32
// CPBs (3,147 bytes; past what was once read), and one whose extension
// data runs past the cap. A PPS whose map runs past it is not read, and
// its pictures are not known.
TEST(AccessUnits, ParameterSetsAreReadUpToTheCap) {
  const sps_shape wide_sps{.pic_width_in_mbs = 160, .pic_height_in_map_units = 125};
  auto mapped = [&](uint32_t map_units) {
    return concat({sps_unit(wide_sps),
                   pps_unit({.num_slice_groups = 8, .slice_group_map_type = 6, .map_units = map_units}), frame(0),
                   frame(1)});
  };
  const h265_sps_shape hrd_sps = h265_long_hrd_sps();
  ASSERT_EQ(h265_sps_unit(hrd_sps).size(), 3147u);
  auto h265_stream = [](const h265_sps_shape& sps, int max_sub_layers) {
    const h265_pps_shape pps{};
    auto segment = [&](h265_slice_shape shape) { return h265_slice_unit(following(shape, sps, pps)); };
    return concat({h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({.max_sub_layers = max_sub_layers})),
                   h265_sps_unit(sps), h265_pps_unit(pps), segment({.nal_type = H265_IDR_W_RADL, .slice_type = 2}),
                   segment({.slice_type = 1, .poc_lsb = 2, .st_rps = {.s0 = {-2}}})});
  };
  const bytes map_past_cap = mapped(200000);
  ASSERT_GT(map_past_cap.size(), PARAMETER_SET_MAX);
  const struct {
    const char* name;
    bytes input;
    bool read;
  } cases[] = {
      {"H.264: a PPS of 7,500 bytes", mapped(20000), true},
      {"H.264: a PPS whose map runs past the cap", map_past_cap, false},
      {"H.265: an SPS of 3,147 bytes", h265_stream(hrd_sps, 7), true},
      {"H.265: an SPS past the cap", h265_stream({.extension_bytes = PARAMETER_SET_MAX}, 1), true},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, INPUT_BLOCK_SIZE}) {
      const read_result r = read_units(c.input, chunk);
      ASSERT_EQ(r.pictures.size(), 2u) << c.name;
      const picture_info& p = r.pictures[1];
      EXPECT_EQ(p.header_read && p.poc_known && p.poc == 2 && p.slice_type == 0 && p.structure == STRUCTURE_FRAME &&
                    p.sps_id == 0 && p.pps_id == 0,
                c.read)
          << c.name << ", chunk " << chunk;
      EXPECT_EQ(r.findings.slices_without_parameters > 0, !c.read) << c.name << ", chunk " << chunk;
    }
  }
}

// The codec is told from the first units unless the caller names one; a
// named codec's rules read the stream whatever it looks like, and every
// byte is still handed on once.
TEST(AccessUnits, ANamedCodecReadsTheStream) {
  const h265_sps_shape sps{};
  const h265_pps_shape pps{};
  auto segment = [&](h265_slice_shape shape) { return h265_slice_unit(following(shape, sps, pps)); };
  const bytes h264 = concat({SPS, PPS, frame(0), frame(1), frame(2)});
  const bytes h265 = concat({h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({})), h265_sps_unit(sps), h265_pps_unit(pps),
                             segment({.nal_type = H265_IDR_W_RADL, .slice_type = 2}),
                             segment({.poc_lsb = 1, .st_rps = {.s0 = {-1}}}),
                             segment({.poc_lsb = 2, .st_rps = {.s0 = {-1}}})});
  const struct {
    const char* name;
    const bytes& input;
    int forced;
    stream_codec codec;
    size_t access_units;
  } cases[] = {
      {"H.264 as told", h264, -1, CODEC_H264, 3},
      {"H.264 named", h264, CODEC_H264, CODEC_H264, 3},
      // Its header bytes read as H.265 units of types 32 and up: no VCL
      // unit, so no access unit after the first.
      {"H.264 read as H.265", h264, CODEC_H265, CODEC_H265, 1},
      {"H.265 as told", h265, -1, CODEC_H265, 3},
      {"H.265 named", h265, CODEC_H265, CODEC_H265, 3},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, INPUT_BLOCK_SIZE}) {
      const read_result r = read_units(c.input, chunk, c.forced);
      EXPECT_TRUE(r.read) << c.name;
      EXPECT_EQ(r.codec, c.codec) << c.name;
      EXPECT_EQ(r.access_units.size(), c.access_units) << c.name << ", chunk " << chunk;
      bytes handed_on;
      for (const bytes& au : r.access_units) handed_on = concat({handed_on, au});
      EXPECT_EQ(handed_on, c.input) << c.name << ", chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace annexb
