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
  for (const picture_info& p : r.pictures) structures.push_back(p.structure);
  EXPECT_EQ(structures, (std::vector<picture_structure>{STRUCTURE_TOP_FIELD, STRUCTURE_BOTTOM_FIELD, STRUCTURE_UNKNOWN,
                                                        STRUCTURE_UNKNOWN, STRUCTURE_UNKNOWN}));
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
