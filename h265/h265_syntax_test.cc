#include "h265_syntax.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "h265_units.h"
#include "test_bytes.h"

namespace annexb {
namespace {

// The unit's header, read from the two bytes after its start code.
h265_nal_header header_of(const bytes& unit) {
  h265_nal_header nal{};
  EXPECT_TRUE(read_h265_nal_header(unit.data() + 4, unit.size() - 4, &nal));
  return nal;
}

// The RBSP of a unit written with a four-byte start code and emulation
// prevention.
bytes rbsp_of(const bytes& unit) {
  bytes out(unit.size() - 6);
  out.resize(unescape_rbsp(unit.data() + 6, unit.size() - 6, out.data(), out.size()));
  return out;
}

// Parameter sets read from units the way the access-unit reader will read
// them.
struct parameters {
  std::unique_ptr<h265_parameter_sets> sets = std::make_unique<h265_parameter_sets>();

  int add(const h265_vps_shape& v) {
    const bytes rbsp = rbsp_of(h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp(v)));
    return read_h265_vps(rbsp.data(), rbsp.size(), sets.get());
  }
  int add(const h265_sps_shape& s) {
    const bytes rbsp = rbsp_of(h265_sps_unit(s));
    return read_h265_sps(rbsp.data(), rbsp.size(), sets.get());
  }
  int add(const h265_pps_shape& p) {
    const bytes rbsp = rbsp_of(h265_pps_unit(p));
    return read_h265_pps(rbsp.data(), rbsp.size(), sets.get());
  }
  h265_slice_read read(const h265_slice_shape& s, h265_slice* slice) const {
    const bytes unit = h265_slice_unit(s);
    const bytes rbsp = rbsp_of(unit);
    return read_h265_slice_header(header_of(unit), rbsp.data(), rbsp.size(), *sets, slice);
  }
  const h265_sps& sps_of(const h265_slice& slice) const { return sets->sps[sets->pps[slice.pps_id].sps_id]; }
};

// ---- the unit header ----------------------------------------------------

TEST(H265NalHeader, FieldsAndRefusals) {
  const struct {
    const char* header;
    bool read;
    h265_nal_header want;
  } cases[] = {
      {"40 01", true, {H265_VPS, 0, 0}},
      {"26 01", true, {H265_IDR_W_RADL, 0, 0}},
      {"02 07", true, {H265_TRAIL_R, 0, 6}},
      {"7F FF", true, {63, 63, 6}},
      {"26 1C", true, {H265_IDR_W_RADL, 3, 3}},  // the switch marker's
      {"01 F9", true, {0, 63, 0}},               // nuh_layer_id's high bit in the first byte
      {"80 01", false, {}},                      // forbidden_zero_bit
      {"02 00", false, {}},                      // nuh_temporal_id_plus1 0
      {"02", false, {}},
  };
  for (const auto& c : cases) {
    const bytes unit = hex(c.header);
    h265_nal_header got{-1, -1, -1};
    EXPECT_EQ(read_h265_nal_header(unit.data(), unit.size(), &got), c.read) << c.header;
    const h265_nal_header want = c.read ? c.want : h265_nal_header{-1, -1, -1};
    EXPECT_EQ(got.type, want.type) << c.header;
    EXPECT_EQ(got.layer_id, want.layer_id) << c.header;
    EXPECT_EQ(got.temporal_id, want.temporal_id) << c.header;
  }
}

TEST(H265NalHeader, TypePredicates) {
  // Each type 0 to 63 against the lists of Table 7-1.
  auto in = [](int type, std::initializer_list<int> types) {
    for (int t : types) {
      if (t == type) return true;
    }
    return false;
  };
  for (int type = 0; type < 64; type++) {
    EXPECT_EQ(h265_is_vcl(type), type < 32) << type;
    EXPECT_EQ(h265_is_irap(type), type >= 16 && type <= 23) << type;
    EXPECT_EQ(h265_is_idr(type), in(type, {19, 20})) << type;
    EXPECT_EQ(h265_is_bla(type), in(type, {16, 17, 18})) << type;
    EXPECT_EQ(h265_is_cra(type), type == 21) << type;
    EXPECT_EQ(h265_is_rasl(type), in(type, {8, 9})) << type;
    EXPECT_EQ(h265_is_radl(type), in(type, {6, 7})) << type;
    EXPECT_EQ(h265_is_sub_layer_non_reference(type), in(type, {0, 2, 4, 6, 8, 10, 12, 14})) << type;
  }
}

// ---- the parameter sets -------------------------------------------------

// The timing info lies behind the sub-layers' profiles and ordering and
// the layer sets' flags.
TEST(ReadH265Vps, FieldsAsWritten) {
  const h265_vps_shape layered{.id = 15, .max_sub_layers = 7, .max_layer_id = 62, .num_layer_sets = 1024,
                               .timing = true, .num_units_in_tick = 1001, .time_scale = 60000};
  for (const h265_vps_shape& v : {h265_vps_shape{}, h265_vps_shape{.timing = true}, layered}) {
    parameters p;
    ASSERT_EQ(p.add(v), v.id);
    const h265_vps& got = p.sets->vps[v.id];
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.max_sub_layers, v.max_sub_layers);
    EXPECT_EQ(got.timing_info_present, v.timing) << v.id;
    EXPECT_EQ(got.num_units_in_tick, v.timing ? v.num_units_in_tick : 0) << v.id;
    EXPECT_EQ(got.time_scale, v.timing ? v.time_scale : 0) << v.id;
  }
  // Cut in its timing, or with a layer set count past 1024, it is read
  // without.
  const bytes whole = rbsp_of(h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({.timing = true})));
  const bytes too_many_sets =
      rbsp_of(h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({.num_layer_sets = 1025, .timing = true})));
  for (const bytes& rbsp : {bytes(whole.begin(), whole.end() - 4), too_many_sets}) {
    parameters p;
    ASSERT_EQ(read_h265_vps(rbsp.data(), rbsp.size(), p.sets.get()), 0);
    EXPECT_FALSE(p.sets->vps[0].timing_info_present);
    EXPECT_EQ(p.sets->vps[0].time_scale, 0u);
  }
}

TEST(ReadH265Sps, FieldsAsWritten) {
  std::vector<h265_sps_shape> shapes(6);
  // Sub-layers with every mix of profile and level present: the fields
  // after profile_tier_level are read right only when each profile and
  // level is skipped for what it holds. Ordering for each sub-layer.
  shapes[1] = {.vps_id = 3,
               .max_sub_layers = 4,
               .profile = {.profile_idc = 2,
                           .level_idc = 153,
                           .progressive_source = false,
                           .interlaced_source = true,
                           .sub_layer_profile_present = {true, false, true},
                           .sub_layer_level_present = {false, true, true}},
               .id = 15,
               .width = 1920,
               .height = 1080,
               .conf_win = {0, 0, 0, 4},
               .log2_max_poc_lsb = 16,
               .max_dec_pic_buffering_minus1 = {1, 2, 4, 15},
               .max_num_reorder_pics = {0, 1, 1, 15}};
  // 4:4:4 in colour planes, deep samples, a window on each side, the
  // ordering of the highest sub-layer alone, 64x64 CTBs.
  shapes[2] = {.max_sub_layers = 3,
               .profile = {.profile_idc = 4, .sub_layer_level_present = {true}},
               .id = 7,
               .chroma_format_idc = 3,
               .separate_colour_plane = true,
               .width = 64,
               .height = 64,
               .conf_win = {1, 2, 3, 4},
               .bit_depth_minus8 = {8, 4},
               .log2_max_poc_lsb = 4,
               .max_dec_pic_buffering_minus1 = {6},
               .max_num_reorder_pics = {3},
               .log2_min_cb_minus3 = 1,
               .log2_diff_max_min_cb = 2,
               .log2_min_tb_minus2 = 1,
               .log2_diff_max_min_tb = 2};
  // Scaling lists coded (with DC values and long deltas) and copied, PCM.
  std::vector<scaling_list_shape> lists(20);
  lists[0] = {.coded = true, .deltas = {127, -128, 5}};
  lists[3] = {.pred_matrix_id_delta = 3};
  lists[6] = {.coded = true, .deltas = std::vector<int32_t>(64, 1)};
  lists[12] = {.coded = true, .dc_coef_minus8 = -7, .deltas = {1, 2}};
  lists[18] = {.coded = true, .dc_coef_minus8 = 247};
  lists[19] = {.pred_matrix_id_delta = 1};
  shapes[3] = {.chroma_format_idc = 0,
               .scaling_list_enabled = true,
               .scaling_lists = lists,
               .pcm = true,
               .log2_min_pcm_minus3 = 0,
               .log2_diff_max_min_pcm = 2};
  // Scaling lists enabled but not coded; long-term pictures.
  shapes[4] = {.chroma_format_idc = 2,
               .scaling_list_enabled = true,
               .long_term_ref_pics_present = true,
               .lt_poc_lsb = {0, 255, 17},
               .lt_used = {true, false, true},
               .temporal_mvp = false,
               .strong_intra_smoothing = false};
  // A VUI with everything before the field flags, and the window and HRD
  // after them.
  shapes[5] = {.max_sub_layers = 2,
               .max_dec_pic_buffering_minus1 = {3, 3},
               .max_num_reorder_pics = {0, 0},
               .vui = true,
               .aspect_ratio_idc = 255,
               .video_signal = true,
               .chroma_loc = {5, 2},
               .field_seq = true,
               .frame_field_info_present = true,
               .default_display_window = true,
               .timing_with_hrd = true};
  for (const h265_sps_shape& s : shapes) {
    parameters p;
    ASSERT_EQ(p.add(s), static_cast<int>(s.id)) << "SPS " << s.id;
    const h265_sps& got = p.sets->sps[s.id];
    const std::string name = "SPS " + std::to_string(s.id);
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.vps_id, s.vps_id) << name;
    EXPECT_EQ(got.max_sub_layers, s.max_sub_layers) << name;
    EXPECT_EQ(got.profile_idc, s.profile.profile_idc) << name;
    EXPECT_EQ(got.level_idc, s.profile.level_idc) << name;
    EXPECT_EQ(got.progressive_source, s.profile.progressive_source) << name;
    EXPECT_EQ(got.interlaced_source, s.profile.interlaced_source) << name;
    EXPECT_EQ(got.chroma_format_idc, static_cast<int>(s.chroma_format_idc)) << name;
    EXPECT_EQ(got.separate_colour_plane, s.separate_colour_plane) << name;
    EXPECT_EQ(got.pic_width, s.width) << name;
    EXPECT_EQ(got.pic_height, s.height) << name;
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(got.conf_win[i], s.conf_win.empty() ? 0 : s.conf_win[i]) << name;
    EXPECT_EQ(got.bit_depth_luma, static_cast<int>(s.bit_depth_minus8[0]) + 8) << name;
    EXPECT_EQ(got.bit_depth_chroma, static_cast<int>(s.bit_depth_minus8[1]) + 8) << name;
    EXPECT_EQ(got.log2_max_poc_lsb, s.log2_max_poc_lsb) << name;
    const size_t coded = s.max_dec_pic_buffering_minus1.size();
    for (int i = 0; i < s.max_sub_layers; i++) {
      // Sub-layers below the coded ones take the highest's values.
      const size_t k = coded == static_cast<size_t>(s.max_sub_layers) ? static_cast<size_t>(i) : coded - 1;
      EXPECT_EQ(got.ordering[i].max_dec_pic_buffering, static_cast<int>(s.max_dec_pic_buffering_minus1[k]) + 1)
          << name << ", sub-layer " << i;
      EXPECT_EQ(got.ordering[i].max_num_reorder_pics, static_cast<int>(s.max_num_reorder_pics[k]))
          << name << ", sub-layer " << i;
    }
    EXPECT_EQ(got.log2_min_cb_size, static_cast<int>(s.log2_min_cb_minus3) + 3) << name;
    EXPECT_EQ(got.log2_ctb_size, got.log2_min_cb_size + static_cast<int>(s.log2_diff_max_min_cb)) << name;
    const uint64_t ctb = uint64_t{1} << got.log2_ctb_size;
    EXPECT_EQ(got.pic_size_in_ctbs, (s.width + ctb - 1) / ctb * ((s.height + ctb - 1) / ctb)) << name;
    EXPECT_EQ(got.scaling_list_enabled, s.scaling_list_enabled) << name;
    EXPECT_EQ(got.pcm_enabled, s.pcm) << name;
    EXPECT_EQ(got.num_short_term_ref_pic_sets, 0) << name;
    EXPECT_EQ(got.long_term_ref_pics_present, s.long_term_ref_pics_present) << name;
    ASSERT_EQ(got.num_long_term_ref_pics_sps, static_cast<int>(s.lt_poc_lsb.size())) << name;
    for (size_t i = 0; i < s.lt_poc_lsb.size(); i++) {
      EXPECT_EQ(got.lt_ref_pic_poc_lsb_sps[i], s.lt_poc_lsb[i]) << name;
      EXPECT_EQ(got.used_by_curr_pic_lt_sps[i], s.lt_used[i]) << name;
    }
    EXPECT_EQ(got.temporal_mvp_enabled, s.temporal_mvp) << name;
    EXPECT_EQ(got.strong_intra_smoothing_enabled, s.strong_intra_smoothing) << name;
    EXPECT_EQ(got.vui_present, s.vui) << name;
    EXPECT_EQ(got.field_seq, s.field_seq) << name;
    EXPECT_EQ(got.frame_field_info_present, s.frame_field_info_present) << name;
  }
}

// The VUI's timing and each sub-layer's picture rate in the HRD
// parameters, behind the default display window and the buffers of the
// sub-layers before; a tail that does not parse reads as none.
TEST(ReadH265Sps, VuiTimingAndPictureRates) {
  using rates = std::vector<h265_sub_layer_timing>;
  const h265_sub_layer_timing fixed_1 = {true, true, 1};
  const struct {
    const char* name;
    h265_sps_shape sps;
    bool timing;
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    uint32_t num_ticks_poc_diff_one;
    rates sub_layers;  // with HRD parameters
  } cases[] = {
      {"no timing", {.vui = true, .default_display_window = true}, false, 0, 0, 0, {}},
      {"x265's, of 30000/1001 pictures a second", {.vui = true, .timing = true, .time_scale = 30000}, true, 1001,
       30000, 0, {}},
      {"x265's with hrd=1 and two temporal layers",
       {.max_sub_layers = 2, .max_dec_pic_buffering_minus1 = {4, 4}, .max_num_reorder_pics = {2, 2}, .vui = true,
        .timing_with_hrd = true, .num_units_in_tick = 1, .time_scale = 25, .vcl_hrd = false, .cpb_count = 1,
        .sub_pic_hrd = false},
       true, 1, 25, 0, {fixed_1, fixed_1}},
      {"a POC proportional to timing, behind the window",
       {.vui = true, .default_display_window = true, .timing = true, .num_ticks_poc_diff_one = 5}, true, 1001, 60000,
       5, {}},
      {"rates fixed within the CVS, low delay, and fixed, behind sub-picture buffers",
       {.max_sub_layers = 3, .max_dec_pic_buffering_minus1 = {4, 4, 4}, .max_num_reorder_pics = {2, 2, 2},
        .vui = true, .timing_with_hrd = true, .cpb_count = 3,
        .hrd_rates = {{.general = false, .elemental_duration_minus1 = 1},
                      {.general = false, .within_cvs = false, .low_delay = true},
                      {.elemental_duration_minus1 = 2047}}},
       true, 1001, 60000, 0, {{false, true, 2}, {false, false, 0}, {true, true, 2048}}},
      {"a rate not fixed, with its CPBs, and a VCL buffer alone",
       {.max_sub_layers = 2, .max_dec_pic_buffering_minus1 = {4, 4}, .max_num_reorder_pics = {2, 2}, .vui = true,
        .timing_with_hrd = true, .nal_hrd = false,
        .hrd_rates = {{.general = false, .within_cvs = false}, {.elemental_duration_minus1 = 3}}},
       true, 1001, 60000, 0, {{false, false, 0}, {true, true, 4}}},
      {"HRD parameters of no buffer",
       {.vui = true, .timing_with_hrd = true, .nal_hrd = false, .vcl_hrd = false,
        .hrd_rates = {{.elemental_duration_minus1 = 1}}},
       true, 1001, 60000, 0, {{true, true, 2}}},
      {"7 sub-layers of 32 CPBs in two buffers", h265_long_hrd_sps(), true, 1001, 60000, 0, rates(7, fixed_1)},
      {"elemental_duration_in_tc_minus1 2048",
       {.vui = true, .field_seq = true, .timing_with_hrd = true, .hrd_rates = {{.elemental_duration_minus1 = 2048}}},
       false, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    parameters p;
    ASSERT_EQ(p.add(c.sps), 0) << c.name;
    const h265_vui_timing& got = p.sets->sps[0].timing;
    EXPECT_EQ(p.sets->sps[0].field_seq, c.sps.field_seq) << c.name;
    EXPECT_EQ(got.timing_info_present, c.timing) << c.name;
    EXPECT_EQ(got.num_units_in_tick, c.num_units_in_tick) << c.name;
    EXPECT_EQ(got.time_scale, c.time_scale) << c.name;
    EXPECT_EQ(got.poc_proportional_to_timing, c.num_ticks_poc_diff_one != 0) << c.name;
    EXPECT_EQ(got.num_ticks_poc_diff_one, c.num_ticks_poc_diff_one) << c.name;
    EXPECT_EQ(got.hrd_present, !c.sub_layers.empty()) << c.name;
    for (size_t i = 0; i < c.sub_layers.size(); i++) {
      EXPECT_EQ(got.sub_layer_timing[i].fixed_pic_rate_general, c.sub_layers[i].fixed_pic_rate_general)
          << c.name << ", sub-layer " << i;
      EXPECT_EQ(got.sub_layer_timing[i].fixed_pic_rate_within_cvs, c.sub_layers[i].fixed_pic_rate_within_cvs)
          << c.name << ", sub-layer " << i;
      EXPECT_EQ(got.sub_layer_timing[i].elemental_duration_in_tc, c.sub_layers[i].elemental_duration_in_tc)
          << c.name << ", sub-layer " << i;
    }
  }
}

// The SPS must parse as far as frame_field_info_present_flag: cut anywhere
// after it, it reads, with its timing once the HRD parameters are in
// whole; cut before it, it does not read.
TEST(ReadH265Sps, ReadFromTheFieldFlagsOn) {
  const h265_sps_shape s{.vui = true,
                         .aspect_ratio_idc = 1,
                         .field_seq = true,
                         .frame_field_info_present = true,
                         .default_display_window = true,
                         .timing_with_hrd = true};
  const bytes whole = rbsp_of(h265_sps_unit(s));
  size_t first_read = 0;
  for (size_t len = 0; len <= whole.size(); len++) {
    parameters p;
    const int id = read_h265_sps(whole.data(), len, p.sets.get());
    if (first_read != 0) {
      ASSERT_EQ(id, 0) << len << " bytes";
    } else if (id == 0) {
      first_read = len;
    }
    if (id == 0) {
      EXPECT_TRUE(p.sets->sps[0].field_seq && p.sets->sps[0].frame_field_info_present) << len << " bytes";
      // The HRD parameters end in the last byte.
      EXPECT_EQ(p.sets->sps[0].timing.timing_info_present, len == whole.size()) << len << " bytes";
    }
  }
  // The window, the timing and the HRD parameters take more than 20 bytes.
  EXPECT_GT(first_read, 0u);
  EXPECT_LT(first_read + 20, whole.size());
}

TEST(ReadH265Pps, FieldsAsWritten) {
  for (const h265_pps_shape& s : {h265_pps_shape{}, h265_pps_shape{.id = 63,
                                                    .sps_id = 15,
                                                    .dependent_slice_segments_enabled = true,
                                                    .output_flag_present = true,
                                                    .num_extra_slice_header_bits = 7}}) {
    parameters p;
    ASSERT_EQ(p.add(s), static_cast<int>(s.id));
    const h265_pps& got = p.sets->pps[s.id];
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.sps_id, static_cast<int>(s.sps_id));
    EXPECT_EQ(got.dependent_slice_segments_enabled, s.dependent_slice_segments_enabled);
    EXPECT_EQ(got.output_flag_present, s.output_flag_present);
    EXPECT_EQ(got.num_extra_slice_header_bits, static_cast<int>(s.num_extra_slice_header_bits));
  }
}

// ---- st_ref_pic_set -----------------------------------------------------

// A set as 7.4.8 derives it: the deltas of S0 and S1, "*" after the ones
// used by the current picture.
std::string describe(const h265_st_rps& set) {
  std::string out;
  for (int i = 0; i < set.num_negative; i++) out += std::to_string(set.delta_poc_s0[i]) + (set.used_s0[i] ? "* " : " ");
  out += "|";
  for (int i = 0; i < set.num_positive; i++)
    out += " " + std::to_string(set.delta_poc_s1[i]) + (set.used_s1[i] ? "*" : "");
  return out;
}

// The SPS's sets, the last of them checked against a derivation by hand.
// The reference sets' pictures are numbered for the flags of a predicted
// set in the order S0, then S1, then the reference picture itself.
TEST(StRefPicSet, DerivedAsBy748) {
  const st_rps_shape A = {.s0 = {-1, -3}, .s1 = {2}, .used_s0 = {true, false}};  // -1* -3 | 2*
  const struct {
    const char* name;
    std::vector<st_rps_shape> sets;
    const char* want;
  } cases[] = {
      {"coded whole", {A}, "-1* -3 | 2*"},
      {"empty", {{}}, "|"},
      {"s1 alone, none used", {{.s1 = {1, 5, 6}, .used_s1 = {false, false, false}}}, "| 1 5 6"},
      {"deltas of 2^15", {{.s0 = {-32768, -65536}, .s1 = {32768}}}, "-32768* -65536* | 32768*"},
      // deltaRps -1: S1's 2 becomes 1; the reference picture itself
      // becomes -1, before S0's pictures moved down: -2 and -4.
      {"predicted, deltaRps -1",
       {A, {.predicted = true, .delta_rps = -1, .used = {true, false, true, true}}},
       "-1* -2* -4 | 1*"},
      // deltaRps +2: -3 becomes -1; -1 becomes 1, then the reference
      // picture at 2, then S1's 2 at 4.
      {"predicted, deltaRps +2",
       {A, {.predicted = true, .delta_rps = 2, .used = {true, true, true, true}}},
       "-1* | 1* 2* 4*"},
      // use_delta_flag 0 drops a picture; used 0 with use_delta 1 keeps it
      // unused.
      {"predicted, pictures dropped and kept unused",
       {A,
        {.predicted = true,
         .delta_rps = 2,
         .used = {false, true, false, false},
         .use_delta = {true, false, false, true}}},
       "-1* | 1 2"},
      // use_delta_flag 0 on each path of the derivation: deltaRps -3
      // would move S1's 2 to -1, the reference picture to -3 and S0's -1
      // to -4, and deltaRps +2 would move S0's -1 to 1 and the reference
      // picture to 2; each is dropped.
      {"predicted, deltaRps -3, moved pictures dropped",
       {A,
        {.predicted = true,
         .delta_rps = -3,
         .used = {false, true, false, false},
         .use_delta = {false, true, false, false}}},
       "-6* |"},
      {"predicted, deltaRps +2, moved pictures dropped",
       {A,
        {.predicted = true,
         .delta_rps = 2,
         .used = {false, true, true, false},
         .use_delta = {false, true, true, false}}},
       "-1* | 4*"},
      // A set moved to meet its own reference picture: delta 0 is no
      // picture, whatever its flags.
      {"predicted, a picture landing on 0",
       {A, {.predicted = true, .delta_rps = 1, .used = {true, true, true, true}}},
       "-2* | 1* 3*"},
      {"predicted from a predicted set",
       {A,
        {.predicted = true, .delta_rps = -1, .used = {true, false, true, true}},
        {.predicted = true, .delta_rps = -2, .used = {true, true, true, true, false}}},
       "-1* -2 -3* -4* -6* |"},
  };
  for (const auto& c : cases) {
    parameters p;
    ASSERT_EQ(
        p.add(h265_sps_shape{.max_dec_pic_buffering_minus1 = {15}, .max_num_reorder_pics = {0}, .st_rps = c.sets}), 0)
        << c.name;
    const h265_sps& sps = p.sets->sps[0];
    ASSERT_EQ(sps.num_short_term_ref_pic_sets, static_cast<int>(c.sets.size())) << c.name;
    EXPECT_EQ(describe(sps.st_rps[c.sets.size() - 1]), c.want) << c.name;
  }
}

// ---- the slice segment header -------------------------------------------

// What the RPS of a slice says: "before | after | foll", then the
// long-term entries as "lsb" with "*" when used and "+cycle" when the MSB
// is present.
std::string describe(const h265_picture_rps& rps) {
  std::string out;
  for (int i = 0; i < rps.num_st_curr_before; i++) out += std::to_string(rps.st_curr_before[i]) + " ";
  out += "|";
  for (int i = 0; i < rps.num_st_curr_after; i++) out += " " + std::to_string(rps.st_curr_after[i]);
  out += " |";
  for (int i = 0; i < rps.num_st_foll; i++) out += " " + std::to_string(rps.st_foll[i]);
  for (int i = 0; i < rps.num_long_term; i++) {
    const h265_long_term_ref& lt = rps.long_term[i];
    out += " lt " + std::to_string(lt.poc_lsb) + (lt.used_by_curr_pic ? "*" : "") +
           (lt.msb_present ? "+" + std::to_string(lt.delta_poc_msb_cycle) : "");
  }
  return out;
}

// A stream's parameter sets and a slice segment written after them.
struct slice_case {
  const char* name;
  h265_sps_shape sps;
  h265_pps_shape pps;
  h265_slice_shape slice;
  const char* rps;  // the RPS as describe() gives it
};

const st_rps_shape B = {.s0 = {-1, -3}, .s1 = {2}, .used_s0 = {true, false}};
const h265_sps_shape THREE_SETS = {
    .st_rps = {B, {.s0 = {-4}}, {.predicted = true, .delta_rps = 2, .used = {true, true}}}};
// The largest picture: 2^32 - 8 luma samples each way, in CTBs of 8.
constexpr uint64_t LARGEST_PICTURE_CTBS = uint64_t{536870911} * 536870911;
const h265_sps_shape LONG_TERM = {.max_dec_pic_buffering_minus1 = {8},
                                  .long_term_ref_pics_present = true,
                                  .lt_poc_lsb = {10, 20, 30},
                                  .lt_used = {true, false, true}};

TEST(ReadH265SliceHeader, FieldsAsWritten) {
  const slice_case cases[] = {
      {"an IDR picture",
       {},
       {},
       {.nal_type = H265_IDR_W_RADL, .no_output_of_prior_pics = true, .slice_type = 2},
       "| |"},
      {"an IDR picture without leading pictures", {}, {}, {.nal_type = H265_IDR_N_LP, .slice_type = 2}, "| |"},
      {"a CRA picture, its RPS coded in the header",
       {},
       {},
       {.nal_type = H265_CRA_NUT, .no_output_of_prior_pics = true, .slice_type = 2, .poc_lsb = 255, .st_rps = B},
       "-1 | 2 | -3"},
      {"a BLA picture", {}, {}, {.nal_type = H265_BLA_W_RADL, .slice_type = 2, .poc_lsb = 9}, "| |"},
      {"the SPS's first set, of one (no index coded)",
       {.st_rps = {B}},
       {},
       {.poc_lsb = 3, .from_sps = true},
       "-1 | 2 | -3"},
      {"the SPS's third set of three, a predicted one",
       THREE_SETS,
       {},
       {.slice_type = 0, .poc_lsb = 40, .from_sps = true, .st_rps_idx = 2},
       "-2 | 2 |"},
      {"the header's set predicted from the SPS's first (delta_idx_minus1 2)",
       THREE_SETS,
       {},
       {.poc_lsb = 40,
        .st_rps = {.predicted = true,
                   .delta_idx_minus1 = 2,
                   .delta_rps = -1,
                   .used = {true, true, false, true},
                   .use_delta = {false, false, true, false}}},
       "-1 -2 -4 | | 1"},
      {"a RASL picture of TemporalId 2, pic_output_flag 0",
       {.max_sub_layers = 3, .max_dec_pic_buffering_minus1 = {4}},
       {.output_flag_present = true},
       {.nal_type = H265_RASL_N, .temporal_id = 2, .pic_output = false, .st_rps = B},
       "-1 | 2 | -3"},
      {"extra slice header bits and a colour plane",
       {.chroma_format_idc = 3, .separate_colour_plane = true},
       {.num_extra_slice_header_bits = 5},
       {.colour_plane_id = 2, .poc_lsb = 1, .st_rps = {.s0 = {-1}}},
       "-1 | |"},
      {"slice_temporal_mvp_enabled_flag 0",
       {},
       {},
       {.poc_lsb = 1, .st_rps = {.s0 = {-1}}, .temporal_mvp = false},
       "-1 | |"},
      {"sps_temporal_mvp_enabled_flag 0",
       {.temporal_mvp = false},
       {},
       {.poc_lsb = 1, .st_rps = {.s0 = {-1}}, .temporal_mvp = false},
       "-1 | |"},
      {"a second segment at the last CTB",
       {},
       {},
       {.first_slice_segment_in_pic = false, .address = 79, .poc_lsb = 1, .st_rps = {.s0 = {-1}}},
       "-1 | |"},
      {"a dependent segment",
       {},
       {.dependent_slice_segments_enabled = true},
       {.first_slice_segment_in_pic = false, .dependent = true, .address = 40},
       "| |"},
      {"an independent segment where dependent ones may be",
       {},
       {.dependent_slice_segments_enabled = true},
       {.first_slice_segment_in_pic = false, .address = 3, .poc_lsb = 1, .st_rps = {.s0 = {-1}}},
       "-1 | |"},
      {"a picture of 2^26 CTBs: an address of 26 bits",
       {.width = 8192 * 8, .height = 8192 * 8, .log2_diff_max_min_cb = 0, .log2_diff_max_min_tb = 1},
       {},
       {.first_slice_segment_in_pic = false, .address = (uint64_t{1} << 26) - 1, .st_rps = {.s0 = {-1}}},
       "-1 | |"},
      {"a picture of (2^29 - 1)^2 CTBs: an address of 58 bits",
       {.width = 4294967288u, .height = 4294967288u, .log2_diff_max_min_cb = 0, .log2_diff_max_min_tb = 1},
       {},
       {.first_slice_segment_in_pic = false, .address = LARGEST_PICTURE_CTBS - 1, .st_rps = {.s0 = {-1}}},
       "-1 | |"},
      {"long-term pictures of the SPS and of the header",
       LONG_TERM,
       {},
       {.poc_lsb = 50,
        .st_rps = {.s0 = {-1}},
        .num_long_term_sps = 2,
        .long_term = {{.lt_idx_sps = 2, .msb_present = true, .delta_poc_msb_cycle = 1},
                      {.lt_idx_sps = 1, .msb_present = true, .delta_poc_msb_cycle = 2},
                      {.poc_lsb = 7, .used = false, .msb_present = true, .delta_poc_msb_cycle = 3},
                      {.poc_lsb = 8, .used = true},
                      {.poc_lsb = 9, .msb_present = true, .delta_poc_msb_cycle = 4}}},
       // DeltaPocMsbCycleLt adds up from the first of the SPS's entries, and
       // from the first of the header's.
       "-1 | | lt 30*+1 lt 20+3 lt 7+3 lt 8* lt 9*+7"},
      {"a long-term picture of the header alone",
       {.long_term_ref_pics_present = true},
       {},
       {.poc_lsb = 50, .long_term = {{.poc_lsb = 255, .used = true}}},
       "| | lt 255*"},
      {"one long-term candidate in the SPS (no index coded)",
       {.long_term_ref_pics_present = true, .lt_poc_lsb = {77}},
       {},
       {.poc_lsb = 50, .num_long_term_sps = 1, .long_term = {{}}},
       "| | lt 77*"},
  };
  for (const slice_case& c : cases) {
    parameters p;
    ASSERT_EQ(p.add(c.sps), static_cast<int>(c.sps.id)) << c.name;
    ASSERT_EQ(p.add(c.pps), static_cast<int>(c.pps.id)) << c.name;
    const h265_slice_shape s = following(c.slice, c.sps, c.pps);
    h265_slice got;
    ASSERT_EQ(p.read(s, &got), H265_SLICE_READ) << c.name;
    EXPECT_EQ(got.nal.type, s.nal_type) << c.name;
    EXPECT_EQ(got.nal.temporal_id, s.temporal_id) << c.name;
    EXPECT_EQ(got.first_slice_segment_in_pic, s.first_slice_segment_in_pic) << c.name;
    EXPECT_EQ(got.no_output_of_prior_pics, s.no_output_of_prior_pics) << c.name;
    EXPECT_EQ(got.pps_id, static_cast<int>(s.pps_id)) << c.name;
    EXPECT_EQ(got.dependent_slice_segment, s.dependent) << c.name;
    EXPECT_EQ(got.slice_segment_address, s.address) << c.name;
    if (s.dependent) {
      EXPECT_EQ(got.slice_type, 0) << c.name;
      EXPECT_EQ(got.pic_order_cnt_lsb, 0u) << c.name;
    } else {
      EXPECT_EQ(got.slice_type, static_cast<int>(s.slice_type)) << c.name;
      EXPECT_EQ(got.pic_output, s.pic_output) << c.name;
      EXPECT_EQ(got.colour_plane_id, static_cast<int>(s.colour_plane_id)) << c.name;
      const bool idr = h265_is_idr(s.nal_type);
      EXPECT_EQ(got.pic_order_cnt_lsb, idr ? 0 : s.poc_lsb) << c.name;
      EXPECT_EQ(got.short_term_ref_pic_set_sps, s.from_sps) << c.name;
      EXPECT_EQ(got.short_term_ref_pic_set_idx, s.from_sps ? static_cast<int>(s.st_rps_idx)
                                                : idr      ? 0
                                                           : s.num_st_rps)
          << c.name;
      EXPECT_EQ(got.num_long_term_sps, static_cast<int>(s.num_long_term_sps)) << c.name;
      EXPECT_EQ(got.num_long_term_pics, static_cast<int>(s.long_term.size() - s.num_long_term_sps)) << c.name;
      EXPECT_EQ(got.temporal_mvp_enabled, !idr && s.sps_temporal_mvp && s.temporal_mvp) << c.name;
    }
    EXPECT_EQ(describe(got.rps), c.rps) << c.name;
  }
}

TEST(ReadH265SliceHeader, LongTermFullPoc) {
  h265_sps sps{};
  sps.log2_max_poc_lsb = 4;
  const struct {
    h265_long_term_ref ref;
    int32_t poc;
    bool known;
    int32_t want;
  } cases[] = {
      // 8.3.2: PocLsbLt + PicOrderCntVal - DeltaPocMsbCycleLt * 16 -
      // (PicOrderCntVal & 15). {PocLsbLt, used, MSB present, cycle}.
      {{5, true, true, 1}, 37, true, 5 + 32 - 16},
      {{5, false, true, 0}, 37, true, 37},
      {{15, false, true, 3}, -3, true, 15 - 16 - 48},
      {{5, false, false, 0}, 37, false, 0},  // no MSB: the lsb alone is known
      {{0, false, true, 1u << 28}, 0, false, 0},
      {{0, false, true, 1u << 27}, 0, true, INT32_MIN},
  };
  for (const auto& c : cases) {
    int32_t got = 0;
    EXPECT_EQ(h265_long_term_full_poc(c.ref, c.poc, sps, &got), c.known) << c.ref.delta_poc_msb_cycle;
    EXPECT_EQ(got, c.want) << c.ref.delta_poc_msb_cycle;
  }
}

// The access-unit layer may keep only a slice's first bytes: a header cut
// at any byte is broken until slice_temporal_mvp_enabled_flag is in.
TEST(ReadH265SliceHeader, CutShort) {
  parameters p;
  p.add(LONG_TERM);
  p.add(h265_pps_shape{.num_extra_slice_header_bits = 2});
  const h265_slice_shape s =
      following({.poc_lsb = 50,
                 .st_rps = {.s0 = {-1, -2, -3, -4}, .s1 = {1, 2}},
                 .num_long_term_sps = 1,
                 .long_term = {{.lt_idx_sps = 2, .msb_present = true, .delta_poc_msb_cycle = 100}, {.poc_lsb = 6}}},
                LONG_TERM, {.num_extra_slice_header_bits = 2});
  const bytes unit = h265_slice_unit(s);
  const bytes whole = rbsp_of(unit);
  h265_slice full;
  ASSERT_EQ(read_h265_slice_header(header_of(unit), whole.data(), whole.size(), *p.sets, &full), H265_SLICE_READ);
  size_t first_read = 0;
  for (size_t len = 0; len <= whole.size(); len++) {
    h265_slice got;
    const h265_slice_read read = read_h265_slice_header(header_of(unit), whole.data(), len, *p.sets, &got);
    if (read == H265_SLICE_READ && first_read == 0) first_read = len;
    if (first_read != 0) {
      ASSERT_EQ(read, H265_SLICE_READ) << len << " bytes";
      EXPECT_EQ(describe(got.rps), describe(full.rps)) << len << " bytes";
    } else {
      EXPECT_EQ(read, H265_SLICE_BROKEN) << len << " bytes";
    }
  }
  // The header goes on after the flag: the bytes read end before the RBSP.
  EXPECT_GT(first_read, 0u);
  EXPECT_LT(first_read, whole.size());
}

TEST(ReadH265SliceHeader, WithoutItsParameterSetsTheFirstFields) {
  parameters p;
  p.add(h265_sps_shape{});
  p.add(h265_pps_shape{});
  p.add(h265_pps_shape{.id = 2, .sps_id = 1});  // its SPS is not there
  for (uint32_t pps_id : {1u, 2u}) {
    h265_slice got;
    EXPECT_EQ(p.read({.nal_type = H265_CRA_NUT, .no_output_of_prior_pics = true, .pps_id = pps_id}, &got),
              H265_SLICE_NO_PARAMETERS);
    EXPECT_TRUE(got.first_slice_segment_in_pic);
    EXPECT_TRUE(got.no_output_of_prior_pics);
    EXPECT_EQ(got.pps_id, static_cast<int>(pps_id));
  }
}

// ---- 8.3.1: picture order counts ----------------------------------------

struct poc_step {
  h265_slice_shape slice;
  bool no_rasl_output;
  std::optional<int32_t> poc;  // none when the count is not known
};

// MaxPicOrderCntLsb 256.
void expect_pocs(const char* name, const std::vector<poc_step>& steps) {
  const h265_sps_shape sps{.max_sub_layers = 3, .st_rps = {{.s0 = {-1}}}};
  parameters p;
  ASSERT_EQ(p.add(sps), 0);
  ASSERT_EQ(p.add(h265_pps_shape{}), 0);
  h265_poc_state state = start_h265_poc();
  for (size_t i = 0; i < steps.size(); i++) {
    h265_slice_shape shape = steps[i].slice;
    shape.from_sps = true;
    h265_slice slice;
    ASSERT_EQ(p.read(following(shape, sps, {}), &slice), H265_SLICE_READ) << name << ", picture " << i;
    int32_t poc = -12345;
    const bool known = decode_h265_poc(&state, slice, p.sps_of(slice), steps[i].no_rasl_output, &poc);
    EXPECT_EQ(known, steps[i].poc.has_value()) << name << ", picture " << i;
    EXPECT_EQ(poc, steps[i].poc.value_or(-12345)) << name << ", picture " << i;
  }
}

constexpr int IDR = H265_IDR_W_RADL;

TEST(DecodeH265Poc, AcrossLsbWraps) {
  expect_pocs("wraps", {
                           {{.nal_type = IDR, .poc_lsb = 0}, true, 0},
                           {{.poc_lsb = 100}, false, 100},
                           {{.poc_lsb = 227}, false, 227},
                           // 227 - 98 = 129 of 256: past half, a wrap up.
                           {{.poc_lsb = 98}, false, 354},
                           // 98 - 227 = -129: a wrap down.
                           {{.poc_lsb = 227}, false, 227},
                           // 128 apart: up when lsb is the smaller (>=),
                           // not down when it is the larger (>).
                           {{.poc_lsb = 99}, false, 355},
                           {{.poc_lsb = 227}, false, 483},
                           {{.poc_lsb = 99}, false, 611},
                           // An IDR picture: 0 again, its lsb not coded.
                           {{.nal_type = IDR}, true, 0},
                           {{.poc_lsb = 200}, false, -56},
                           {{.poc_lsb = 10}, false, 10},
                       });
}

// Pictures that are no prevTid0Pic each sit between two that are, placed
// so that taking the one between as prevTid0Pic would change the next
// count: 30 after 100 is 30, after 220 it would be 286.
TEST(DecodeH265Poc, OnlyTid0PicturesThatAreNotLeadingOrNonReferenceCarry) {
  const struct {
    const char* name;
    h265_slice_shape between;
  } cases[] = {
      {"TemporalId 1", {.nal_type = H265_TSA_R, .temporal_id = 1, .poc_lsb = 220}},
      {"TemporalId 2, TRAIL_R", {.nal_type = H265_TRAIL_R, .temporal_id = 2, .poc_lsb = 220}},
      {"a RASL picture", {.nal_type = H265_RASL_R, .poc_lsb = 220}},
      {"a RADL picture", {.nal_type = H265_RADL_R, .poc_lsb = 220}},
      {"a sub-layer non-reference picture", {.nal_type = H265_TRAIL_N, .poc_lsb = 220}},
      {"a sub-layer non-reference STSA picture", {.nal_type = H265_STSA_N, .poc_lsb = 220}},
  };
  for (const auto& c : cases) {
    expect_pocs(c.name, {
                            {{.nal_type = IDR}, true, 0},
                            {{.poc_lsb = 100}, false, 100},
                            {c.between, false, 220},
                            {{.poc_lsb = 30}, false, 30},
                        });
  }
  // The control: a TRAIL_R picture of TemporalId 0 carries.
  expect_pocs("TRAIL_R", {
                             {{.nal_type = IDR}, true, 0},
                             {{.poc_lsb = 100}, false, 100},
                             {{.poc_lsb = 220}, false, 220},
                             {{.poc_lsb = 30}, false, 286},
                         });
}

TEST(DecodeH265Poc, NoRaslOutputFlag) {
  expect_pocs("CRA pictures and a BLA picture",
              {
                  // The first picture: counts not known before an IRAP
                  // picture with NoRaslOutputFlag 1.
                  {{.poc_lsb = 7}, false, std::nullopt},
                  {{.nal_type = H265_CRA_NUT, .slice_type = 2, .poc_lsb = 200}, true, 200},
                  {{.nal_type = H265_RASL_N, .poc_lsb = 198}, false, 198},
                  {{.poc_lsb = 40}, false, 296},
                  // A CRA picture within the sequence carries on.
                  {{.nal_type = H265_CRA_NUT, .slice_type = 2, .poc_lsb = 160}, false, 416},
                  // The first after an end of sequence: PicOrderCntMsb 0.
                  {{.nal_type = H265_CRA_NUT, .slice_type = 2, .poc_lsb = 20}, true, 20},
                  {{.nal_type = H265_RADL_R, .poc_lsb = 18}, false, 18},
                  {{.poc_lsb = 22}, false, 22},
                  {{.nal_type = H265_BLA_W_LP, .slice_type = 2, .poc_lsb = 180}, true, 180},
                  // NoRaslOutputFlag counts for an IRAP picture only.
                  {{.poc_lsb = 30}, true, 286},
              });
}

// MaxPicOrderCntLsb 2^16, lsb 0 and 2^15 in turn: the count rises by 2^15
// a picture, PicOrderCntMsb by 2^16 every other one, until it leaves the
// 32 bits; then nothing is known until an IRAP picture with
// NoRaslOutputFlag 1.
TEST(DecodeH265Poc, PicOrderCntValLeaving32Bits) {
  h265_sps sps{};
  sps.valid = true;
  sps.log2_max_poc_lsb = 16;
  auto picture = [](int type, uint32_t lsb, int temporal_id = 0) {
    h265_slice s{};
    s.nal = {type, 0, temporal_id};
    s.pic_order_cnt_lsb = lsb;
    return s;
  };
  h265_poc_state state = start_h265_poc();
  int32_t poc = -1;
  ASSERT_TRUE(decode_h265_poc(&state, picture(IDR, 0), sps, true, &poc));
  for (uint32_t i = 1; i < 65536; i++) {
    ASSERT_TRUE(decode_h265_poc(&state, picture(H265_TRAIL_R, i % 2 * 32768), sps, false, &poc)) << i;
    ASSERT_EQ(poc, int64_t{32768} * i);
  }
  EXPECT_EQ(poc, INT32_MAX - 32767);
  // 2^31 is out, in a picture of TemporalId 1 as in one of 0; the first
  // leaves the state as it was, the second loses it.
  poc = -1;
  EXPECT_FALSE(decode_h265_poc(&state, picture(H265_TSA_N, 0, 1), sps, false, &poc));
  EXPECT_EQ(poc, -1);
  EXPECT_TRUE(decode_h265_poc(&state, picture(H265_TSA_N, 65535, 1), sps, false, &poc));
  EXPECT_EQ(poc, INT32_MAX);
  EXPECT_FALSE(decode_h265_poc(&state, picture(H265_TRAIL_R, 0), sps, false, &poc));
  EXPECT_FALSE(decode_h265_poc(&state, picture(H265_TRAIL_R, 32768), sps, false, &poc));
  EXPECT_FALSE(decode_h265_poc(&state, picture(H265_CRA_NUT, 32768), sps, false, &poc));
  EXPECT_TRUE(decode_h265_poc(&state, picture(H265_CRA_NUT, 32768), sps, true, &poc));
  EXPECT_EQ(poc, 32768);
  // Down to -2^31 and no further.
  state = {0, INT32_MIN, false};
  EXPECT_TRUE(decode_h265_poc(&state, picture(H265_TRAIL_R, 0), sps, false, &poc));
  EXPECT_EQ(poc, INT32_MIN);
  EXPECT_FALSE(decode_h265_poc(&state, picture(H265_TRAIL_R, 40000), sps, false, &poc));
}

// ---- SEI ----------------------------------------------------------------

TEST(ReadH265Sei, PicStructAndRecoveryPoint) {
  h265_sps fields{};
  fields.log2_max_poc_lsb = 8;
  fields.frame_field_info_present = true;
  h265_sps frames = fields;
  frames.frame_field_info_present = false;
  const bytes long_user_data = sei_message(5, bytes(2100, 0x55));
  const struct {
    const char* name;
    bytes rbsp;
    const h265_sps* sps;
    size_t kept;  // the first bytes given, or all when 0
    h265_sei_read read;
    int pic_struct;        // -1 for none
    int recovery_poc_cnt;  // INT32_MIN for none
    bool exact_match;
    bool broken_link;
  } cases[] = {
      {"a top field", h265_sei_rbsp({h265_pic_timing(1)}), &fields, 0, H265_SEI_READ, 1, INT32_MIN, false, false},
      {"pic_struct 12", h265_sei_rbsp({h265_pic_timing(12)}), &fields, 0, H265_SEI_READ, 12, INT32_MIN, false, false},
      {"pic_struct 13 is reserved", h265_sei_rbsp({h265_pic_timing(13)}), &fields, 0, H265_SEI_READ, -1, INT32_MIN,
       false, false},
      {"no frame_field_info_present_flag: the timing holds no pic_struct", h265_sei_rbsp({h265_pic_timing(1)}), &frames,
       0, H265_SEI_READ, -1, INT32_MIN, false, false},
      {"no SPS: no pic_struct", h265_sei_rbsp({h265_pic_timing(2)}), nullptr, 0, H265_SEI_READ, -1, INT32_MIN, false,
       false},
      {"an empty picture timing", h265_sei_rbsp({sei_message(1, {})}), &fields, 0, H265_SEI_READ, -1, INT32_MIN, false,
       false},
      {"a recovery point after a picture timing",
       h265_sei_rbsp({h265_pic_timing(2), h265_recovery_point(-3, true, false)}), &fields, 0, H265_SEI_READ, 2, -3,
       true, false},
      {"a recovery point before, broken_link", h265_sei_rbsp({h265_recovery_point(5, false, true), h265_pic_timing(9)}),
       &fields, 0, H265_SEI_READ, 9, 5, false, true},
      {"recovery_poc_cnt -128 and 127 of 256",
       h265_sei_rbsp({h265_recovery_point(127, false, false), h265_recovery_point(-128, false, false)}), &fields, 0,
       H265_SEI_READ, -1, -128, false, false},
      {"recovery_poc_cnt 128 of 256", h265_sei_rbsp({h265_recovery_point(128, true, true)}), &fields, 0, H265_SEI_READ,
       -1, INT32_MIN, false, false},
      {"recovery_poc_cnt 32767 without an SPS", h265_sei_rbsp({h265_recovery_point(32767, true, false)}), nullptr, 0,
       H265_SEI_READ, -1, 32767, true, false},
      {"recovery_poc_cnt -32769 without an SPS", h265_sei_rbsp({h265_recovery_point(-32769, true, false)}), nullptr, 0,
       H265_SEI_READ, -1, INT32_MIN, false, false},
      {"a recovery point too short for its flags", h265_sei_rbsp({sei_message(6, {0x01})}), &fields, 0, H265_SEI_READ,
       -1, INT32_MIN, false, false},
      {"type 262 (FF 07) is no recovery point", h265_sei_rbsp({sei_message(262, {0x84})}), &fields, 0, H265_SEI_READ,
       -1, INT32_MIN, false, false},
      {"behind 2100 bytes of user data", h265_sei_rbsp({long_user_data, h265_pic_timing(1)}), &fields, 0, H265_SEI_READ,
       1, INT32_MIN, false, false},
      {"behind 2100 bytes of user data, 2048 kept", h265_sei_rbsp({long_user_data, h265_pic_timing(1)}), &fields, 2048,
       H265_SEI_CUT_OFF, -1, INT32_MIN, false, false},
      {"before 2100 bytes of user data, 2048 kept",
       h265_sei_rbsp({h265_pic_timing(10), h265_recovery_point(0, false, false), long_user_data}), &fields, 2048,
       H265_SEI_CUT_OFF, 10, 0, false, false},
      {"the bytes kept end where a message ends", h265_sei_rbsp({h265_pic_timing(11), h265_pic_timing(1)}), &fields, 3,
       H265_SEI_CUT_OFF, 11, INT32_MIN, false, false},
      {"a message running past the end of the unit", hex("06 05 84 80"), &fields, 0, H265_SEI_BROKEN, -1, INT32_MIN,
       false, false},
      {"a timing, then a message running past the end", concat({h265_pic_timing(3), hex("05 09 AA 80")}), &fields, 0,
       H265_SEI_BROKEN, 3, INT32_MIN, false, false},
  };
  for (const auto& c : cases) {
    const bool whole = c.kept == 0;
    h265_sei got;
    EXPECT_EQ(read_h265_sei(c.rbsp.data(), whole ? c.rbsp.size() : c.kept, whole, c.sps, &got), c.read) << c.name;
    EXPECT_EQ(got.has_pic_struct, c.pic_struct >= 0) << c.name;
    EXPECT_EQ(got.pic_struct, c.pic_struct >= 0 ? c.pic_struct : 0) << c.name;
    EXPECT_EQ(got.has_recovery_point, c.recovery_poc_cnt != INT32_MIN) << c.name;
    EXPECT_EQ(got.recovery_poc_cnt, c.recovery_poc_cnt != INT32_MIN ? c.recovery_poc_cnt : 0) << c.name;
    EXPECT_EQ(got.exact_match, c.exact_match) << c.name;
    EXPECT_EQ(got.broken_link, c.broken_link) << c.name;
  }
}

// ---- ranges -------------------------------------------------------------

// Which reader refuses the stream's first units, if any does.
enum refused_by { NOTHING_REFUSED, VPS_REFUSED, SPS_REFUSED, PPS_REFUSED, SLICE_REFUSED };

struct stream_case {
  h265_vps_shape vps;
  h265_sps_shape sps;
  h265_pps_shape pps;
  h265_slice_shape slice;
};

refused_by what_refuses(const stream_case& c) {
  parameters p;
  if (p.add(c.vps) < 0) return VPS_REFUSED;
  if (p.add(c.sps) < 0) return SPS_REFUSED;
  if (p.add(c.pps) < 0) return PPS_REFUSED;
  h265_slice got;
  const h265_slice_read read = p.read(following(c.slice, c.sps, c.pps), &got);
  EXPECT_NE(read, H265_SLICE_NO_PARAMETERS);
  return read == H265_SLICE_BROKEN ? SLICE_REFUSED : NOTHING_REFUSED;
}

// Each value is held to its range before it is used: one just outside
// makes the unit unreadable, one at the edge does not.
TEST(H265HeaderReaders, RefuseValuesOutsideTheirRanges) {
  using change = void (*)(stream_case*);
  const struct {
    const char* name;
    change shape;  // of a VPS, an SPS, a PPS and a TRAIL_R P slice
    refused_by want;
  } cases[] = {
      {"vps_max_sub_layers_minus1 6", [](stream_case* c) { c->vps.max_sub_layers = 7; }, NOTHING_REFUSED},
      {"vps_max_sub_layers_minus1 7", [](stream_case* c) { c->vps.max_sub_layers = 8; }, VPS_REFUSED},

      {"sps_max_sub_layers_minus1 7", [](stream_case* c) { c->sps.max_sub_layers = 8; }, SPS_REFUSED},
      {"sps_seq_parameter_set_id 16", [](stream_case* c) { c->sps.id = 16; }, SPS_REFUSED},
      {"chroma_format_idc 4", [](stream_case* c) { c->sps.chroma_format_idc = 4; }, SPS_REFUSED},
      {"pic_width_in_luma_samples 0", [](stream_case* c) { c->sps.width = 0; }, SPS_REFUSED},
      {"pic_height_in_luma_samples not a multiple of MinCbSizeY", [](stream_case* c) { c->sps.height = 244; },
       SPS_REFUSED},
      {"a conformance window of all but one column and row",
       [](stream_case* c) {
         c->sps.conf_win = {100, 59, 0, 119};
       },
       NOTHING_REFUSED},
      {"a conformance window as wide as the picture",
       [](stream_case* c) {
         c->sps.conf_win = {100, 60, 0, 0};
       },
       SPS_REFUSED},
      {"a conformance window as high as the picture (4:2:2: rows of one)",
       [](stream_case* c) {
         c->sps.chroma_format_idc = 2;
         c->sps.conf_win = {0, 0, 200, 40};
       },
       SPS_REFUSED},
      {"bit depths 16", [](stream_case* c) { c->sps.bit_depth_minus8[0] = c->sps.bit_depth_minus8[1] = 8; },
       NOTHING_REFUSED},
      {"luma bit depth 17", [](stream_case* c) { c->sps.bit_depth_minus8[0] = 9; }, SPS_REFUSED},
      {"chroma bit depth 17", [](stream_case* c) { c->sps.bit_depth_minus8[1] = 9; }, SPS_REFUSED},
      {"log2_max_pic_order_cnt_lsb 16", [](stream_case* c) { c->sps.log2_max_poc_lsb = 16; }, NOTHING_REFUSED},
      {"log2_max_pic_order_cnt_lsb 17", [](stream_case* c) { c->sps.log2_max_poc_lsb = 17; }, SPS_REFUSED},
      {"sps_max_dec_pic_buffering_minus1 16", [](stream_case* c) { c->sps.max_dec_pic_buffering_minus1 = {16}; },
       SPS_REFUSED},
      {"sps_max_num_reorder_pics above sps_max_dec_pic_buffering_minus1",
       [](stream_case* c) { c->sps.max_num_reorder_pics = {5}; }, SPS_REFUSED},
      {"a sub-layer needing fewer pictures than the one below",
       [](stream_case* c) {
         c->sps.max_sub_layers = 2;
         c->sps.max_dec_pic_buffering_minus1 = {4, 3};
         c->sps.max_num_reorder_pics = {0, 0};
       },
       SPS_REFUSED},
      {"a sub-layer reordering less than the one below",
       [](stream_case* c) {
         c->sps.max_sub_layers = 2;
         c->sps.max_dec_pic_buffering_minus1 = {4, 4};
         c->sps.max_num_reorder_pics = {2, 1};
       },
       SPS_REFUSED},
      {"CTBs of 64, coding blocks of 64, transform blocks of 32",
       [](stream_case* c) {
         c->sps.log2_min_cb_minus3 = 3;
         c->sps.log2_diff_max_min_cb = 0;
         c->sps.log2_min_tb_minus2 = 3;
         c->sps.log2_diff_max_min_tb = 0;
         c->sps.width = c->sps.height = 256;
       },
       NOTHING_REFUSED},
      {"CTBs of 128", [](stream_case* c) { c->sps.log2_diff_max_min_cb = 4; }, SPS_REFUSED},
      {"transform blocks as large as the coding blocks", [](stream_case* c) { c->sps.log2_min_tb_minus2 = 1; },
       SPS_REFUSED},
      {"transform blocks of 64", [](stream_case* c) { c->sps.log2_diff_max_min_tb = 4; }, SPS_REFUSED},
      {"a transform hierarchy deeper than CTB to transform block",
       [](stream_case* c) { c->sps.max_transform_hierarchy_depth = 4; }, SPS_REFUSED},
      {"scaling_list_pred_matrix_id_delta back to matrix 0",
       [](stream_case* c) {
         c->sps.scaling_list_enabled = true;
         c->sps.scaling_lists.resize(20);
         c->sps.scaling_lists[5].pred_matrix_id_delta = 5;
         c->sps.scaling_lists[19].pred_matrix_id_delta = 1;
       },
       NOTHING_REFUSED},
      {"scaling_list_pred_matrix_id_delta before matrix 0",
       [](stream_case* c) {
         c->sps.scaling_list_enabled = true;
         c->sps.scaling_lists.resize(20);
         c->sps.scaling_lists[19].pred_matrix_id_delta = 2;
       },
       SPS_REFUSED},
      {"scaling_list_dc_coef_minus8 248",
       [](stream_case* c) {
         c->sps.scaling_list_enabled = true;
         c->sps.scaling_lists.resize(20);
         c->sps.scaling_lists[12] = {.coded = true, .dc_coef_minus8 = 248};
       },
       SPS_REFUSED},
      {"scaling_list_delta_coef 128",
       [](stream_case* c) {
         c->sps.scaling_list_enabled = true;
         c->sps.scaling_lists = {{.coded = true, .deltas = {128}}};
       },
       SPS_REFUSED},
      {"a scaling list coefficient of 0",
       [](stream_case* c) {
         c->sps.scaling_list_enabled = true;
         c->sps.scaling_lists = {{.coded = true, .deltas = {3, -11}}};
       },
       SPS_REFUSED},
      {"PCM samples deeper than the others",
       [](stream_case* c) {
         c->sps.pcm = true;
         c->sps.pcm_bit_depth_minus1[0] = 8;
       },
       SPS_REFUSED},
      {"PCM blocks of 64",
       [](stream_case* c) {
         c->sps.pcm = true;
         c->sps.log2_diff_max_min_pcm = 3;
       },
       SPS_REFUSED},
      {"PCM blocks of 32 within CTBs of 16",
       [](stream_case* c) {
         c->sps.log2_diff_max_min_cb = 1;
         c->sps.pcm = true;
         c->sps.log2_diff_max_min_pcm = 2;
       },
       SPS_REFUSED},
      {"64 short-term sets", [](stream_case* c) { c->sps.st_rps.assign(64, {.s0 = {-1}}); }, NOTHING_REFUSED},
      {"65 short-term sets", [](stream_case* c) { c->sps.st_rps.assign(65, {.s0 = {-1}}); }, SPS_REFUSED},
      {"a set of sps_max_dec_pic_buffering_minus1 pictures",
       [](stream_case* c) {
         c->sps.st_rps = {{.s0 = {-1, -2}, .s1 = {1, 2}}};
       },
       NOTHING_REFUSED},
      {"num_negative_pics above sps_max_dec_pic_buffering_minus1",
       [](stream_case* c) {
         c->sps.st_rps = {{.s0 = {-1, -2, -3, -4, -5}}};
       },
       SPS_REFUSED},
      {"num_positive_pics above what num_negative_pics leaves",
       [](stream_case* c) {
         c->sps.st_rps = {{.s0 = {-1, -2}, .s1 = {1, 2, 3}}};
       },
       SPS_REFUSED},
      {"delta_poc_s1_minus1 2^15", [](stream_case* c) { c->sps.st_rps = {{.s1 = {32769}}}; }, SPS_REFUSED},
      {"delta_poc_s0_minus1 2^15",
       [](stream_case* c) {
         c->sps.st_rps = {{.s0 = {-1, -32770}}};
       },
       SPS_REFUSED},
      {"abs_delta_rps_minus1 2^15",
       [](stream_case* c) {
         c->sps.st_rps = {{.s0 = {-1}}, {.predicted = true, .delta_rps = 32769, .used = {true, true}}};
       },
       SPS_REFUSED},
      {"a predicted set of 16 pictures",
       [](stream_case* c) {
         c->sps.max_dec_pic_buffering_minus1 = {15};
         c->sps.max_num_reorder_pics = {0};
         c->sps.st_rps = {{.s0 = {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15}},
                          {.predicted = true, .delta_rps = -1, .used = std::vector<bool>(16, true)}};
       },
       NOTHING_REFUSED},
      {"a predicted set of 17 pictures",
       [](stream_case* c) {
         c->sps.max_dec_pic_buffering_minus1 = {15};
         c->sps.max_num_reorder_pics = {0};
         c->sps.st_rps = {{.s0 = {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15}},
                          {.predicted = true, .delta_rps = -1, .used = std::vector<bool>(16, true)},
                          {.predicted = true, .delta_rps = -1, .used = std::vector<bool>(17, true)}};
       },
       SPS_REFUSED},
      {"32 long-term candidates",
       [](stream_case* c) {
         c->sps.long_term_ref_pics_present = true;
         c->sps.lt_poc_lsb.assign(32, 1);
       },
       NOTHING_REFUSED},
      {"33 long-term candidates",
       [](stream_case* c) {
         c->sps.long_term_ref_pics_present = true;
         c->sps.lt_poc_lsb.assign(33, 1);
       },
       SPS_REFUSED},
      {"chroma_sample_loc_type 6",
       [](stream_case* c) {
         c->sps.vui = true;
         c->sps.chroma_loc = {0, 6};
       },
       SPS_REFUSED},

      {"pps_pic_parameter_set_id 64", [](stream_case* c) { c->pps.id = 64; }, PPS_REFUSED},
      {"pps_seq_parameter_set_id 16", [](stream_case* c) { c->pps.sps_id = 16; }, PPS_REFUSED},

      {"slice_pic_parameter_set_id 64", [](stream_case* c) { c->slice.pps_id = 64; }, SLICE_REFUSED},
      {"slice_type 3", [](stream_case* c) { c->slice.slice_type = 3; }, SLICE_REFUSED},
      {"slice_segment_address PicSizeInCtbsY - 1",
       [](stream_case* c) {
         c->slice.first_slice_segment_in_pic = false;
         c->slice.address = 79;
       },
       NOTHING_REFUSED},
      {"slice_segment_address PicSizeInCtbsY",
       [](stream_case* c) {
         c->slice.first_slice_segment_in_pic = false;
         c->slice.address = 80;
       },
       SLICE_REFUSED},
      {"slice_segment_address PicSizeInCtbsY, of 58 bits",
       [](stream_case* c) {
         c->sps.width = c->sps.height = 4294967288u;
         c->sps.log2_diff_max_min_cb = 0;
         c->sps.log2_diff_max_min_tb = 1;
         c->slice.first_slice_segment_in_pic = false;
         c->slice.address = LARGEST_PICTURE_CTBS;
       },
       SLICE_REFUSED},
      {"colour_plane_id 3",
       [](stream_case* c) {
         c->sps.chroma_format_idc = 3;
         c->sps.separate_colour_plane = true;
         c->slice.colour_plane_id = 3;
       },
       SLICE_REFUSED},
      {"short_term_ref_pic_set_idx 2 of 3",
       [](stream_case* c) {
         c->sps.st_rps.assign(3, {});
         c->slice.from_sps = true;
         c->slice.st_rps_idx = 2;
       },
       NOTHING_REFUSED},
      {"short_term_ref_pic_set_idx 3 of 3",
       [](stream_case* c) {
         c->sps.st_rps.assign(3, {});
         c->slice.from_sps = true;
         c->slice.st_rps_idx = 3;
       },
       SLICE_REFUSED},
      {"short_term_ref_pic_set_sps_flag with no sets", [](stream_case* c) { c->slice.from_sps = true; }, SLICE_REFUSED},
      {"delta_idx_minus1 back to the first set",
       [](stream_case* c) {
         c->sps.st_rps.assign(2, {});
         c->slice.st_rps = {.predicted = true, .delta_idx_minus1 = 1, .delta_rps = -1, .used = {true}};
       },
       NOTHING_REFUSED},
      {"delta_idx_minus1 before the first set",
       [](stream_case* c) {
         c->sps.st_rps.assign(2, {});
         c->slice.st_rps = {.predicted = true, .delta_idx_minus1 = 2, .delta_rps = -1, .used = {true}};
       },
       SLICE_REFUSED},
      {"the header's set above sps_max_dec_pic_buffering_minus1",
       [](stream_case* c) {
         c->slice.st_rps = {.s0 = {-1, -2, -3}, .s1 = {1, 2}};
       },
       SLICE_REFUSED},
      {"num_long_term_sps of all the candidates",
       [](stream_case* c) {
         c->sps.long_term_ref_pics_present = true;
         c->sps.lt_poc_lsb = {1, 2};
         c->slice.num_long_term_sps = 2;
         c->slice.long_term = {{.lt_idx_sps = 1}, {.lt_idx_sps = 0}};
       },
       NOTHING_REFUSED},
      {"num_long_term_sps above the candidates",
       [](stream_case* c) {
         c->sps.long_term_ref_pics_present = true;
         c->sps.lt_poc_lsb = {1, 2};
         c->slice.num_long_term_sps = 3;
         c->slice.long_term = {{}, {}, {}};
       },
       SLICE_REFUSED},
      {"lt_idx_sps 2 of 3",
       [](stream_case* c) {
         c->sps.long_term_ref_pics_present = true;
         c->sps.lt_poc_lsb = {1, 2, 3};
         c->slice.num_long_term_sps = 1;
         c->slice.long_term = {{.lt_idx_sps = 2}};
       },
       NOTHING_REFUSED},
      {"lt_idx_sps 3 of 3",
       [](stream_case* c) {
         c->sps.long_term_ref_pics_present = true;
         c->sps.lt_poc_lsb = {1, 2, 3};
         c->slice.num_long_term_sps = 1;
         c->slice.long_term = {{.lt_idx_sps = 3}};
       },
       SLICE_REFUSED},
      {"short- and long-term pictures filling sps_max_dec_pic_buffering_minus1",
       [](stream_case* c) {
         c->sps.long_term_ref_pics_present = true;
         c->sps.lt_poc_lsb = {1};
         c->slice.st_rps = {.s0 = {-1, -2}};
         c->slice.num_long_term_sps = 1;
         c->slice.long_term = {{}, {.poc_lsb = 9}};
       },
       NOTHING_REFUSED},
      {"num_long_term_pics past sps_max_dec_pic_buffering_minus1",
       [](stream_case* c) {
         c->sps.long_term_ref_pics_present = true;
         c->sps.lt_poc_lsb = {1};
         c->slice.st_rps = {.s0 = {-1, -2}};
         c->slice.num_long_term_sps = 1;
         c->slice.long_term = {{}, {.poc_lsb = 9}, {.poc_lsb = 10}};
       },
       SLICE_REFUSED},
      {"delta_poc_msb_cycle_lt 2^24 (MaxPicOrderCntLsb 2^8)",
       [](stream_case* c) {
         c->sps.long_term_ref_pics_present = true;
         c->slice.long_term = {{.msb_present = true, .delta_poc_msb_cycle = 1u << 24}};
       },
       NOTHING_REFUSED},
      {"delta_poc_msb_cycle_lt 2^24 + 1",
       [](stream_case* c) {
         c->sps.long_term_ref_pics_present = true;
         c->slice.long_term = {{.msb_present = true, .delta_poc_msb_cycle = (1u << 24) + 1}};
       },
       SLICE_REFUSED},
  };
  for (const auto& row : cases) {
    stream_case c{{}, {}, {}, {.poc_lsb = 1, .st_rps = {.s0 = {-1}}}};
    row.shape(&c);
    EXPECT_EQ(what_refuses(c), row.want) << row.name;
  }
}

// Units that end before what is read of them is in: each cut of a whole
// one is refused, and leaves the sets as they were.
TEST(H265HeaderReaders, RefuseShortUnits) {
  const h265_sps_shape sps{.st_rps = {{.s0 = {-1}}}, .vui = true, .field_seq = true, .frame_field_info_present = true};
  struct unit_case {
    const char* name;
    bytes rbsp;
    int (*read)(const uint8_t*, size_t, h265_parameter_sets*);
    size_t read_to;  // the bytes needed
  };
  const unit_case cases[] = {
      {"VPS", h265_vps_rbsp({}), read_h265_vps, 4},
      {"SPS", h265_sps_rbsp(sps), read_h265_sps, 0},
      {"PPS", h265_pps_rbsp({}), read_h265_pps, 1},
  };
  for (const unit_case& c : cases) {
    parameters p;
    size_t first_read = 0;
    for (size_t len = 0; len <= c.rbsp.size() && first_read == 0; len++) {
      const bytes cut(c.rbsp.begin(), c.rbsp.begin() + static_cast<long>(len));
      if (c.read(cut.data(), cut.size(), p.sets.get()) == 0) first_read = len;
    }
    if (c.read_to != 0) {
      EXPECT_EQ(first_read, c.read_to) << c.name;
    } else {
      EXPECT_GT(first_read, 0u) << c.name;
    }
    parameters q;
    for (size_t len = 0; len < first_read; len++) {
      const bytes cut(c.rbsp.begin(), c.rbsp.begin() + static_cast<long>(len));
      EXPECT_EQ(c.read(cut.data(), cut.size(), q.sets.get()), -1) << c.name << ", " << len << " bytes";
    }
    EXPECT_FALSE(q.sets->vps[0].valid || q.sets->sps[0].valid || q.sets->pps[0].valid) << c.name;
  }
}

}  // namespace
}  // namespace annexb
