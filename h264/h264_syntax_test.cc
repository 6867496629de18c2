#include "h264_syntax.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "h264_units.h"
#include "test_bytes.h"

namespace annexb {
namespace {

// The RBSP of a unit written with start code and emulation prevention.
bytes rbsp_of(const unit_bytes_t& unit) {
  size_t at = 0;
  while (unit[at] == 0) at++;
  at += 2;  // the 01 of the start code, and the header byte
  bytes out(unit.size() - at);
  out.resize(unescape_rbsp(unit.data() + at, unit.size() - at, out.data(), out.size()));
  return out;
}

uint8_t header_byte_of(const unit_bytes_t& unit) {
  size_t at = 0;
  while (unit[at] == 0) at++;
  return unit[at + 1];
}

// Parameter sets read from units the way nalmark reads them.
struct parameters {
  std::unique_ptr<h264_parameter_sets> sets = std::make_unique<h264_parameter_sets>();

  int add(const sps_shape& s) {
    const bytes rbsp = rbsp_of(sps_unit(s));
    return read_h264_sps(rbsp.data(), rbsp.size(), sets.get());
  }
  int add(const pps_shape& p) {
    const bytes rbsp = rbsp_of(pps_unit(p));
    return read_h264_pps(rbsp.data(), rbsp.size(), sets.get());
  }
  h264_slice_read read(const slice_shape& s, h264_slice* slice) const {
    const unit_bytes_t unit = slice_unit(s);
    const bytes rbsp = rbsp_of(unit);
    return read_h264_slice_header(header_byte_of(unit), rbsp.data(), rbsp.size(), *sets, slice);
  }
  const h264_sps& sps_of(const h264_slice& slice) const { return sets->sps[sets->pps[slice.pps_id].sps_id]; }
};

// ---- the parameter sets -------------------------------------------------

TEST(ReadSps, FieldsAsWritten) {
  std::vector<sps_shape> shapes(5);
  shapes[1] = {.id = 31, .profile_idc = 100, .chroma_format_idc = 0, .log2_max_frame_num = 16, .poc_type = 2,
               .frame_mbs_only = false};
  // Scaling lists: a 4x4 list whole, an 8x8 list whole, and one that ends
  // at its first entry (nextScale 0): the fields after them are read right.
  shapes[2] = {.id = 7, .profile_idc = 244, .chroma_format_idc = 3, .separate_colour_plane = true,
               .scaling_matrix = true,
               .scaling_lists = {std::vector<int32_t>(16, 3), {}, {-8}, {}, {}, {}, std::vector<int32_t>(64, 1), {},
                                 {}, {}, {}, {5, -13}},
               .log2_max_frame_num = 9, .poc_type = 1, .delta_pic_order_always_zero = true,
               .offset_for_non_ref_pic = -2147483647, .offset_for_top_to_bottom_field = 2147483647,
               .offset_for_ref_frame = {-2147483647, 2147483647, 7}};
  shapes[3] = {.profile_idc = 122, .scaling_matrix = true, .scaling_lists = {{}, {}, {}, {}, {}, {}, {}, {-8}},
               .log2_max_frame_num = 12, .log2_max_poc_lsb = 16, .frame_mbs_only = false};
  shapes[4] = {.poc_type = 1, .offset_for_non_ref_pic = -5, .offset_for_top_to_bottom_field = 1,
               .max_num_ref_frames = 16};
  for (int i = 0; i < 255; i++) shapes[4].offset_for_ref_frame.push_back(i - 100);
  for (const sps_shape& s : shapes) {
    parameters p;
    ASSERT_EQ(p.add(s), s.id) << "SPS " << s.id;
    const h264_sps& got = p.sets->sps[s.id];
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.profile_idc, s.profile_idc);
    EXPECT_EQ(got.chroma_format_idc, s.chroma_format_idc);
    EXPECT_EQ(got.separate_colour_plane, s.separate_colour_plane);
    EXPECT_EQ(got.log2_max_frame_num, s.log2_max_frame_num);
    EXPECT_EQ(got.poc_type, s.poc_type);
    if (s.poc_type == 0) {
      EXPECT_EQ(got.log2_max_poc_lsb, s.log2_max_poc_lsb);
    }
    EXPECT_EQ(got.delta_pic_order_always_zero, s.delta_pic_order_always_zero);
    EXPECT_EQ(got.offset_for_non_ref_pic, s.offset_for_non_ref_pic);
    EXPECT_EQ(got.offset_for_top_to_bottom_field, s.offset_for_top_to_bottom_field);
    ASSERT_EQ(got.num_ref_frames_in_poc_cycle, static_cast<int>(s.offset_for_ref_frame.size()));
    for (size_t i = 0; i < s.offset_for_ref_frame.size(); i++) {
      EXPECT_EQ(got.offset_for_ref_frame[i], s.offset_for_ref_frame[i]);
    }
    EXPECT_EQ(got.frame_mbs_only, s.frame_mbs_only);
    EXPECT_EQ(got.max_num_ref_frames, static_cast<int>(s.max_num_ref_frames));
  }
}

// The VUI as far as timing, the HRD's delay lengths, pic_struct and the
// bitstream restriction: each field behind those before it. One that does
// not parse reads as none, and the SPS is still read.
TEST(ReadSps, Vui) {
  h264_vui none{};
  none.max_num_reorder_frames = -1;
  none.max_dec_frame_buffering = -1;
  // As x264 writes it with nal-hrd, tff and force-cfr, the timing of 30000/1001 frames a second.
  h264_vui x264 = {true, 1001, 60000, true, true, 13, 7, true, 2, 4};
  const struct {
    const char* name;
    sps_shape sps;
    h264_vui want;
  } cases[] = {
      {"no VUI", {}, none},
      {"x264's", {.max_num_ref_frames = 4, .frame_mbs_only = false, .mb_adaptive_frame_field = true,
                  .num_units_in_tick = 1001, .time_scale = 60000, .cpb_removal_delay_length = 13,
                  .dpb_output_delay_length = 7, .pic_struct_present = true, .max_num_reorder_frames = 2},
       x264},
      {"a VCL HRD alone, no bitstream restriction",
       {.vui = true, .fixed_frame_rate = false, .nal_hrd = false, .vcl_hrd = true, .cpb_removal_delay_length = 1,
        .dpb_output_delay_length = 32},
       {true, 1, 50, false, true, 1, 32, false, -1, -1}},
      {"both HRDs, no timing",
       {.vui = true, .time_scale = 0, .vcl_hrd = true, .pic_struct_present = true, .max_num_reorder_frames = 0,
        .max_dec_frame_buffering = 16},
       {false, 0, 0, false, true, 32, 32, true, 0, 16}},
      {"no HRD", {.vui = true, .nal_hrd = false, .max_num_reorder_frames = 16, .max_dec_frame_buffering = 16},
       {true, 1, 50, true, false, 0, 0, false, 16, 16}},
      {"max_num_reorder_frames above max_dec_frame_buffering",
       {.max_num_ref_frames = 2, .pic_struct_present = true, .max_num_reorder_frames = 3}, none},
      {"max_dec_frame_buffering 17", {.max_num_reorder_frames = 1, .max_dec_frame_buffering = 17}, none},
  };
  for (const auto& c : cases) {
    parameters p;
    ASSERT_EQ(p.add(c.sps), 0) << c.name;
    const h264_vui& got = p.sets->sps[0].vui;
    EXPECT_EQ(got.timing_info_present, c.want.timing_info_present) << c.name;
    EXPECT_EQ(got.num_units_in_tick, c.want.num_units_in_tick) << c.name;
    EXPECT_EQ(got.time_scale, c.want.time_scale) << c.name;
    EXPECT_EQ(got.fixed_frame_rate, c.want.fixed_frame_rate) << c.name;
    EXPECT_EQ(got.cpb_dpb_delays_present, c.want.cpb_dpb_delays_present) << c.name;
    EXPECT_EQ(got.cpb_removal_delay_length, c.want.cpb_removal_delay_length) << c.name;
    EXPECT_EQ(got.dpb_output_delay_length, c.want.dpb_output_delay_length) << c.name;
    EXPECT_EQ(got.pic_struct_present, c.want.pic_struct_present) << c.name;
    EXPECT_EQ(got.max_num_reorder_frames, c.want.max_num_reorder_frames) << c.name;
    EXPECT_EQ(got.max_dec_frame_buffering, c.want.max_dec_frame_buffering) << c.name;
    EXPECT_EQ(p.sets->sps[0].mb_adaptive_frame_field, c.sps.mb_adaptive_frame_field) << c.name;
  }
  // Cut anywhere in its VUI, the SPS reads with none.
  const bytes whole = rbsp_of(sps_unit(cases[1].sps));
  int cuts_read = 0;
  for (size_t len = 1; len < whole.size(); len++) {
    parameters p;
    if (read_h264_sps(whole.data(), len, p.sets.get()) < 0) continue;
    cuts_read++;
    EXPECT_FALSE(p.sets->sps[0].vui.timing_info_present) << len;
    EXPECT_EQ(p.sets->sps[0].vui.max_dec_frame_buffering, -1) << len;
  }
  EXPECT_GT(cuts_read, 20);
}

// MaxDpbFrames from the level and the frame size, and the bounds a decoder
// keeps to with and without the bitstream restriction.
TEST(ReadSps, MaxDpbFramesAndOutputBounds) {
  const sps_shape qcif{.level_idc = 10};  // 99 macroblocks
  const sps_shape hd{.profile_idc = 100, .level_idc = 40, .pic_width_in_mbs = 120, .pic_height_in_map_units = 68};
  const struct {
    const char* name;
    sps_shape sps;
    int max_dpb_frames;
    h264_output_bounds bounds;
  } cases[] = {
      {"level 1, 176x144: 396 / 99", qcif, 4, {4, 4}},
      {"level 1.1", {.level_idc = 11}, 9, {9, 9}},
      {"level 1b as 11 with constraint_set3_flag in Baseline", {.constraint_set3 = true, .level_idc = 11}, 4, {4, 4}},
      {"level 1b as 9 in High", {.profile_idc = 100, .level_idc = 9}, 4, {4, 4}},
      {"level 1.1 with constraint_set3_flag in Main", {.profile_idc = 77, .constraint_set3 = true, .level_idc = 11},
       4, {4, 4}},
      {"level 1.1 with constraint_set3_flag in High, where nothing waits",
       {.profile_idc = 100, .constraint_set3 = true, .level_idc = 11}, 9, {0, 0}},
      {"level 4, 1920x1088: 32768 / 8160", hd, 4, {4, 4}},
      {"level 4, 1920x1088 in field pairs",
       {.profile_idc = 100, .level_idc = 40, .pic_width_in_mbs = 120, .pic_height_in_map_units = 34,
        .frame_mbs_only = false},
       4, {4, 4}},
      {"level 5.1, 176x144: at most 16", {.level_idc = 51}, 16, {16, 16}},
      {"level 6.2, 8192x4320", {.level_idc = 62, .pic_width_in_mbs = 512, .pic_height_in_map_units = 270}, 5, {5, 5}},
      {"level 3, 1920x1088: too small a level, no fewer than max_num_ref_frames",
       {.level_idc = 30, .max_num_ref_frames = 3, .pic_width_in_mbs = 120, .pic_height_in_map_units = 68}, 0, {3, 3}},
      {"an unknown level_idc", {.level_idc = 14}, -1, {-1, -1}},
      {"an unknown level_idc with the bitstream restriction",
       {.level_idc = 0, .max_num_ref_frames = 4, .max_num_reorder_frames = 2}, -1, {2, 4}},
      {"the bitstream restriction",
       {.max_num_ref_frames = 3, .max_num_reorder_frames = 1, .max_dec_frame_buffering = 5}, 16, {1, 5}},
      {"High 4:2:2 Intra: nothing waits", {.profile_idc = 122, .constraint_set3 = true, .level_idc = 40}, 16, {0, 0}},
  };
  for (const auto& c : cases) {
    parameters p;
    ASSERT_EQ(p.add(c.sps), 0) << c.name;
    const h264_sps& sps = p.sets->sps[0];
    EXPECT_EQ(sps.level_idc, c.sps.level_idc) << c.name;
    EXPECT_EQ(h264_max_dpb_frames(sps), c.max_dpb_frames) << c.name;
    const h264_output_bounds bounds = h264_output_bounds_of(sps);
    EXPECT_EQ(bounds.reorder, c.bounds.reorder) << c.name;
    EXPECT_EQ(bounds.dpb_size, c.bounds.dpb_size) << c.name;
  }
}

TEST(ReadPps, FieldsAsWrittenPastEachSliceGroupMap) {
  std::vector<pps_shape> shapes = {
      {},
      {.id = 255, .sps_id = 31, .bottom_field_pic_order_in_frame_present = true, .num_ref_idx_default = {32, 5},
       .weighted_pred = true, .weighted_bipred_idc = 2, .redundant_pic_cnt_present = true},
  };
  for (int map_type = 0; map_type <= 6; map_type++) {
    for (int groups : {2, 8}) {
      shapes.push_back({.id = 10 * map_type + groups, .num_slice_groups = groups, .slice_group_map_type = map_type,
                        .num_ref_idx_default = {3, 2}, .weighted_bipred_idc = 1, .redundant_pic_cnt_present = true});
    }
  }
  for (const pps_shape& s : shapes) {
    parameters p;
    ASSERT_EQ(p.add(s), s.id) << "map type " << s.slice_group_map_type << ", " << s.num_slice_groups << " groups";
    const h264_pps& got = p.sets->pps[s.id];
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.sps_id, s.sps_id);
    EXPECT_EQ(got.bottom_field_pic_order_in_frame_present, s.bottom_field_pic_order_in_frame_present);
    EXPECT_EQ(got.num_ref_idx_l0_default, static_cast<int>(s.num_ref_idx_default[0])) << s.id;
    EXPECT_EQ(got.num_ref_idx_l1_default, static_cast<int>(s.num_ref_idx_default[1])) << s.id;
    EXPECT_EQ(got.weighted_pred, s.weighted_pred);
    EXPECT_EQ(got.weighted_bipred_idc, s.weighted_bipred_idc) << s.id;
    EXPECT_EQ(got.redundant_pic_cnt_present, s.redundant_pic_cnt_present) << s.id;
  }
}

// ---- the slice header ---------------------------------------------------

// A stream's parameter sets and a slice written after them.
struct slice_case {
  const char* name;
  sps_shape sps;
  pps_shape pps;
  slice_shape slice;
};

void expect_slice_as_written(const slice_case& c, const h264_slice& got) {
  const slice_shape s = c.slice;
  EXPECT_EQ(got.nal_ref_idc, s.nal_ref_idc) << c.name;
  EXPECT_EQ(got.nal_unit_type, s.idr ? H264_IDR_SLICE : H264_SLICE) << c.name;
  EXPECT_EQ(got.first_mb_in_slice, s.first_mb) << c.name;
  EXPECT_EQ(got.slice_type, s.slice_type % 5) << c.name;
  EXPECT_EQ(got.pps_id, s.pps_id) << c.name;
  EXPECT_EQ(got.colour_plane_id, s.colour_plane_id < 0 ? 0 : s.colour_plane_id) << c.name;
  EXPECT_EQ(got.frame_num, s.frame_num) << c.name;
  EXPECT_EQ(got.field_pic, s.field != 0) << c.name;
  EXPECT_EQ(got.bottom_field, s.field == 2) << c.name;
  EXPECT_EQ(got.idr_pic_id, s.idr_pic_id) << c.name;
  EXPECT_EQ(got.poc_lsb, s.poc_lsb) << c.name;
  const bool both_fields = c.pps.bottom_field_pic_order_in_frame_present && s.field == 0;
  EXPECT_EQ(got.delta_poc_bottom, both_fields && c.sps.poc_type == 0 ? s.delta_poc_bottom : 0) << c.name;
  const bool deltas = c.sps.poc_type == 1 && !c.sps.delta_pic_order_always_zero;
  EXPECT_EQ(got.delta_poc[0], deltas ? s.delta_poc[0] : 0) << c.name;
  EXPECT_EQ(got.delta_poc[1], deltas && both_fields ? s.delta_poc[1] : 0) << c.name;
  EXPECT_EQ(got.redundant_pic_cnt, s.redundant_pic_cnt < 0 ? 0u : static_cast<uint32_t>(s.redundant_pic_cnt)) << c.name;
}

// What the header says of its references: the active list lengths, each
// list's modifications and the marking operations, as written.
void expect_references_as_written(const slice_case& c, const h264_slice& got) {
  const slice_shape s = following(c.slice, c.sps, c.pps);
  const h264_slice_references& refs = got.references;
  EXPECT_TRUE(refs.references_read) << c.name;
  const int type = s.slice_type % 5;
  const int lists = type == 1 ? 2 : type == 0 || type == 3 ? 1 : 0;
  for (int list = 0; list < 2; list++) {
    const int written = s.num_ref_idx_active_minus1[0] >= 0 ? s.num_ref_idx_active_minus1[list] + 1
                                                             : static_cast<int>(s.num_ref_idx_default[list]);
    EXPECT_EQ(refs.num_ref_idx_active[list], list < lists ? written : 0) << c.name << ", list " << list;
    const std::vector<uint32_t>& codes = s.list_modification[list];
    std::vector<uint32_t> read;
    for (int k = 0; k < refs.modification_count[list]; k++) {
      read.push_back(refs.modifications[list][k].idc);
      read.push_back(refs.modifications[list][k].value);
    }
    if (!read.empty() || !codes.empty()) read.push_back(3);
    EXPECT_EQ(read, list < lists ? codes : std::vector<uint32_t>{}) << c.name << ", list " << list;
  }
  EXPECT_EQ(refs.adaptive_marking, !s.mmcos.empty()) << c.name;
  ASSERT_EQ(refs.mmco_count, static_cast<int>(s.mmcos.size())) << c.name;
  for (size_t k = 0; k < s.mmcos.size(); k++) {
    const h264_memory_operation& m = refs.mmcos[k];
    const uint32_t o = s.mmcos[k].operation;
    EXPECT_EQ(m.op, o) << c.name;
    const uint32_t first = o == 1 || o == 3 ? m.difference_of_pic_nums_minus1
                           : o == 2         ? m.long_term_pic_num
                           : o == 6         ? m.long_term_frame_idx
                           : o == 4         ? m.max_long_term_frame_idx_plus1
                                            : 0;
    EXPECT_EQ(first, s.mmcos[k].operands[0]) << c.name << ", operation " << k;
    EXPECT_EQ(o == 3 ? m.long_term_frame_idx : 0, o == 3 ? s.mmcos[k].operands[1] : 0) << c.name;
  }
}

const std::vector<mmco> MMCO_1_AND_5 = {{.operation = 1, .operands = {2}}, {.operation = 5}};

TEST(ReadSliceHeader, FieldsAsWritten) {
  const sps_shape fields{.frame_mbs_only = false};
  const pps_shape bottom_present{.bottom_field_pic_order_in_frame_present = true};
  const sps_shape poc1{.log2_max_frame_num = 16, .poc_type = 1, .offset_for_ref_frame = {2}, .frame_mbs_only = false};
  const slice_case cases[] = {
      {"an IDR I slice", {}, {},
       {.idr = true, .nal_ref_idc = 3, .first_mb = 98, .slice_type = 7, .frame_num = 0, .idr_pic_id = 65535,
        .poc_lsb = 63}},
      {"a non-reference B frame", {}, {},
       {.nal_ref_idc = 0, .first_mb = 5, .slice_type = 1, .frame_num = 15, .poc_lsb = 1}},
      {"a bottom field", fields, {}, {.slice_type = 0, .frame_num = 3, .field = 2, .poc_lsb = 7}},
      {"a top field", fields, bottom_present, {.slice_type = 2, .frame_num = 3, .field = 1, .poc_lsb = 6}},
      {"delta_pic_order_cnt_bottom", fields, bottom_present, {.frame_num = 2, .poc_lsb = 4, .delta_poc_bottom = -7}},
      {"POC type 1, both deltas", poc1, bottom_present, {.frame_num = 65535, .delta_poc = {-3, 5}}},
      {"POC type 1, a field's delta", poc1, bottom_present, {.frame_num = 2, .field = 2, .delta_poc = {-3, 5}}},
      {"POC type 1, deltas always zero",
       {.poc_type = 1, .delta_pic_order_always_zero = true, .offset_for_ref_frame = {2}}, bottom_present,
       {.frame_num = 1}},
      {"POC type 2", {.poc_type = 2}, bottom_present, {.frame_num = 9}},
      {"a colour plane", {.profile_idc = 244, .chroma_format_idc = 3, .separate_colour_plane = true}, {},
       {.colour_plane_id = 2, .frame_num = 1, .poc_lsb = 2}},
      {"a redundant slice", {}, {.redundant_pic_cnt_present = true}, {.frame_num = 1, .redundant_pic_cnt = 127}},
      {"PPS 200 of SPS 9", {.id = 9}, {.id = 200, .sps_id = 9}, {.pps_id = 200, .frame_num = 1}},
  };
  for (const slice_case& c : cases) {
    parameters p;
    ASSERT_EQ(p.add(c.sps), c.sps.id) << c.name;
    ASSERT_EQ(p.add(c.pps), c.pps.id) << c.name;
    h264_slice got;
    ASSERT_EQ(p.read(following(c.slice, c.sps, c.pps), &got), H264_SLICE_READ) << c.name;
    expect_slice_as_written(c, got);
    EXPECT_FALSE(got.mmco5) << c.name;
    EXPECT_FALSE(got.no_output_of_prior_pics) << c.name;
  }
  // An IDR picture's two marking flags, each alone.
  for (const bool long_term : {false, true}) {
    parameters p;
    p.add(sps_shape{});
    p.add(pps_shape{});
    h264_slice got;
    const slice_shape idr = {.idr = true, .slice_type = 7, .long_term_reference = long_term,
                             .no_output_of_prior_pics = !long_term};
    ASSERT_EQ(p.read(following(idr, {}, {}), &got), H264_SLICE_READ);
    EXPECT_EQ(got.references.long_term_reference, long_term);
    EXPECT_EQ(got.no_output_of_prior_pics, !long_term);
    EXPECT_FALSE(got.references.adaptive_marking);
  }
}

// The MMCO 5 comes after everything else the header holds: it is seen only
// when each part before it is read as far as it goes.
TEST(ReadSliceHeader, SeesMmco5BehindTheRestOfTheHeader) {
  const pps_shape weighted{.num_ref_idx_default = {2, 3}, .weighted_pred = true, .weighted_bipred_idc = 1};
  const sps_shape monochrome{.profile_idc = 100, .chroma_format_idc = 0};
  const sps_shape planes{.profile_idc = 244, .chroma_format_idc = 3, .separate_colour_plane = true};
  const std::vector<uint32_t> modifications = {0, 4, 1, 0, 2, 1, 3};
  const slice_case cases[] = {
      {"a P slice", {}, {}, {.frame_num = 1, .mmcos = MMCO_1_AND_5}},
      {"a B slice, references overridden, both lists modified", {}, {},
       {.slice_type = 6, .frame_num = 1, .num_ref_idx_active_minus1 = {2, 9},
        .list_modification = {modifications, {1, 7, 3}}, .mmcos = MMCO_1_AND_5}},
      {"an I slice: no references", {}, {}, {.slice_type = 2, .frame_num = 1, .mmcos = MMCO_1_AND_5}},
      {"P weights with chroma, references overridden", {}, weighted,
       {.frame_num = 1, .num_ref_idx_active_minus1 = {4, -1}, .list_modification = {modifications, {}},
        .mmcos = MMCO_1_AND_5}},
      {"SP weights with chroma", {}, weighted, {.slice_type = 3, .frame_num = 1, .mmcos = MMCO_1_AND_5}},
      {"P weights without chroma (4:0:0)", monochrome, weighted, {.frame_num = 1, .mmcos = MMCO_1_AND_5}},
      {"P weights without chroma (colour planes)", planes, weighted,
       {.colour_plane_id = 1, .frame_num = 1, .mmcos = MMCO_1_AND_5}},
      {"B weights of both lists (weighted_bipred_idc 1)", {}, weighted,
       {.slice_type = 1, .frame_num = 1, .mmcos = MMCO_1_AND_5}},
      {"B without weights: implicit (weighted_bipred_idc 2)", {}, {.weighted_pred = true, .weighted_bipred_idc = 2},
       {.slice_type = 1, .frame_num = 1, .mmcos = MMCO_1_AND_5}},
      {"every operation before 5", {.frame_mbs_only = false}, {},
       {.frame_num = 1, .field = 1,
        .mmcos = {{.operation = 1, .operands = {0}},
                  {.operation = 2, .operands = {1}},
                  {.operation = 3, .operands = {2, 1}},
                  {.operation = 6, .operands = {2}},
                  {.operation = 4, .operands = {3}},
                  {.operation = 5}}}},
  };
  for (const slice_case& c : cases) {
    parameters p;
    p.add(c.sps);
    p.add(c.pps);
    h264_slice got;
    ASSERT_EQ(p.read(following(c.slice, c.sps, c.pps), &got), H264_SLICE_READ) << c.name;
    expect_slice_as_written(c, got);
    expect_references_as_written(c, got);
    EXPECT_TRUE(got.mmco5) << c.name;
  }
  // Operations without a 5 are no MMCO 5.
  parameters p;
  p.add(sps_shape{});
  p.add(weighted);
  const slice_shape no_5 = following({.frame_num = 1, .mmcos = {{.operation = 1}, {.operation = 6}}}, {}, weighted);
  h264_slice got;
  ASSERT_EQ(p.read(no_5, &got), H264_SLICE_READ);
  EXPECT_FALSE(got.mmco5);
}

// nalmark keeps only a slice's first bytes: a header cut at any byte is
// broken until the fields before the reference counts are in, then read,
// its MMCO 5 seen once the operations are in whole.
TEST(ReadSliceHeader, CutShort) {
  const pps_shape weighted{.weighted_pred = true};
  parameters p;
  p.add(sps_shape{});
  p.add(weighted);
  // A cut inside the code of a weight of -128 reads as 128, which is no
  // fault.
  const slice_shape long_weights = following(
      {.frame_num = 1, .num_ref_idx_active_minus1 = {15, -1}, .luma_weight = -128, .chroma_offset = -128,
       .mmcos = MMCO_1_AND_5},
      {}, weighted);
  const bytes whole = rbsp_of(slice_unit(long_weights));
  h264_slice got;
  h264_slice_read previous_read = H264_SLICE_BROKEN;
  bool seen = false;
  for (size_t len = 0; len <= whole.size(); len++) {
    const h264_slice_read read =
        read_h264_slice_header(slice_header_byte(long_weights), whole.data(), len, *p.sets, &got);
    if (previous_read == H264_SLICE_READ) {
      EXPECT_EQ(read, H264_SLICE_READ) << len << " bytes";
      EXPECT_EQ(got.frame_num, 1u) << len << " bytes";
    }
    if (seen) {
      EXPECT_TRUE(got.mmco5) << len << " bytes";
    }
    previous_read = read;
    seen = got.mmco5;
  }
  EXPECT_EQ(previous_read, H264_SLICE_READ);
  EXPECT_TRUE(seen);
  // Cut after its fourth bit, the code of MMCO 6 (00111) reads as 5
  // (0011, then a 0 past the end): each frame_num length puts the cut at
  // another bit.
  for (int log2_max_frame_num = 4; log2_max_frame_num < 12; log2_max_frame_num++) {
    const sps_shape sps{.log2_max_frame_num = log2_max_frame_num};
    parameters q;
    q.add(sps);
    q.add(pps_shape{});
    const slice_shape mmco6 = following({.frame_num = 1, .mmcos = {{.operation = 6}}}, sps, {});
    const bytes rbsp = rbsp_of(slice_unit(mmco6));
    for (size_t len = 0; len <= rbsp.size(); len++) {
      read_h264_slice_header(slice_header_byte(mmco6), rbsp.data(), len, *q.sets, &got);
      EXPECT_FALSE(got.mmco5) << len << " bytes, log2_max_frame_num " << log2_max_frame_num;
    }
  }
}

TEST(ReadSliceHeader, WithoutItsParameterSetsTheFirstThreeFields) {
  parameters p;
  p.add(sps_shape{});
  p.add(pps_shape{});
  p.add(pps_shape{.id = 2, .sps_id = 1});  // its SPS is not there
  for (int pps_id : {1, 2}) {
    h264_slice got;
    EXPECT_EQ(p.read({.first_mb = 40, .slice_type = 6, .pps_id = pps_id}, &got), H264_SLICE_NO_PARAMETERS) << pps_id;
    EXPECT_EQ(got.first_mb_in_slice, 40u);
    EXPECT_EQ(got.slice_type, 1);
    EXPECT_EQ(got.pps_id, pps_id);
  }
}

// ---- SEI ----------------------------------------------------------------

// A recovery point: recovery_frame_cnt, the three flags 0, and the
// payload's stop bit.
bytes recovery_point(uint32_t recovery_frame_cnt) {
  bit_writer w;
  w.ue(recovery_frame_cnt);
  w.put(0, 4);
  return sei_message(6, w.finish());
}

const bytes RECOVERY_POINT = recovery_point(0);
const bytes STOP = hex("80");

TEST(Sei, RecoveryPointFoundAmongTheMessages) {
  const bytes long_user_data = sei_message(5, bytes(2100, 0x55));
  constexpr int64_t NONE = -1;
  const struct {
    const char* name;
    bytes rbsp;
    size_t kept;  // the first bytes given, or all when 0
    h264_sei_read result;
    int64_t recovery_frame_cnt;
  } cases[] = {
      {"alone", concat({RECOVERY_POINT, STOP}), 0, H264_SEI_READ, 0},
      {"none", concat({sei_message(5, bytes(20, 0xAA)), STOP}), 0, H264_SEI_READ, NONE},
      {"after a message of type 128, whose first byte is 0x80",
       concat({sei_message(128, hex("AA")), recovery_point(3), STOP}), 0, H264_SEI_READ, 3},
      {"after type 300 and size 600, each with 0xFF bytes",
       concat({sei_message(300, bytes(600, 0x80)), recovery_point(7), STOP}), 0, H264_SEI_READ, 7},
      {"type 261 (FF 06) is no recovery point", concat({sei_message(261, hex("84")), STOP}), 0, H264_SEI_READ, NONE},
      {"the first of two", concat({recovery_point(4), recovery_point(5), STOP}), 0, H264_SEI_READ, 4},
      {"recovery_frame_cnt 65535", concat({recovery_point(65535), STOP}), 0, H264_SEI_READ, 65535},
      {"recovery_frame_cnt 65536", concat({recovery_point(65536), STOP}), 0, H264_SEI_READ, NONE},
      {"a recovery point too short for its flags", concat({sei_message(6, {}), STOP}), 0, H264_SEI_READ, NONE},
      {"a message running past the end of the unit", hex("05 09 AA AA 80"), 0, H264_SEI_BROKEN, NONE},
      {"a recovery point running past the end of the unit", hex("06 05 84 80"), 0, H264_SEI_BROKEN, NONE},
      {"before a message running past the end of the unit", concat({RECOVERY_POINT, hex("05 09 AA AA 80")}), 0,
       H264_SEI_BROKEN, 0},
      // nalmark keeps an SEI's first 2048 bytes.
      {"behind 2100 bytes of user data", concat({long_user_data, recovery_point(2), STOP}), 0, H264_SEI_READ, 2},
      {"behind 2100 bytes of user data, 2048 kept", concat({long_user_data, recovery_point(2), STOP}), 2048,
       H264_SEI_CUT_OFF, NONE},
      {"before 2100 bytes of user data, 2048 kept", concat({recovery_point(2), long_user_data, STOP}), 2048,
       H264_SEI_CUT_OFF, 2},
      {"a message ends where the bytes kept end", concat({sei_message(5, bytes(8, 1)), RECOVERY_POINT, STOP}), 10,
       H264_SEI_CUT_OFF, NONE},
      {"the bytes kept end in a payload type", concat({sei_message(300, bytes(8, 1)), RECOVERY_POINT, STOP}), 1,
       H264_SEI_CUT_OFF, NONE},
  };
  for (const auto& c : cases) {
    const bool whole = c.kept == 0;
    h264_sei sei{};
    EXPECT_EQ(read_h264_sei(c.rbsp.data(), whole ? c.rbsp.size() : c.kept, whole, &sei), c.result) << c.name;
    EXPECT_EQ(sei.has_recovery_point ? int64_t{sei.recovery_frame_cnt} : NONE, c.recovery_frame_cnt) << c.name;
  }
}

// pic_struct lies behind the HRD's two delays, of the lengths the SPS
// gives, when its VUI has a NAL or a VCL HRD; without
// pic_struct_present_flag there is none.
TEST(Sei, PicStructAsThePicturesSpsLaysOutThePictureTiming) {
  const sps_shape no_hrd{.vui = true, .nal_hrd = false, .pic_struct_present = true};
  const sps_shape x264_hrd{.vui = true, .cpb_removal_delay_length = 13, .dpb_output_delay_length = 7,
                           .pic_struct_present = true};
  const sps_shape widest{.vui = true, .pic_struct_present = true};  // two delays of 32 bits
  const sps_shape vcl_only{.vui = true, .nal_hrd = false, .vcl_hrd = true, .cpb_removal_delay_length = 5,
                           .dpb_output_delay_length = 3, .pic_struct_present = true};
  const sps_shape without_flag{.vui = true, .cpb_removal_delay_length = 13, .dpb_output_delay_length = 7};
  auto timing = [](const sps_shape& sps, uint32_t pic_struct) {
    return h264_pic_timing(sps, 0x1555, 0x2A, pic_struct);
  };
  const struct {
    const char* name;
    sps_shape sps;
    bytes rbsp;
    int pic_struct;
  } cases[] = {
      {"no HRD: pic_struct first", no_hrd, concat({timing(no_hrd, 1), STOP}), 1},
      {"x264's delays of 13 and 7 bits", x264_hrd, concat({timing(x264_hrd, 3), STOP}), 3},
      {"delays of 32 bits each", widest, concat({timing(widest, 8), STOP}), 8},
      {"a VCL HRD alone", vcl_only, concat({timing(vcl_only, 4), STOP}), 4},
      {"after a recovery point", x264_hrd, concat({RECOVERY_POINT, timing(x264_hrd, 2), STOP}), 2},
      {"the first of two", x264_hrd, concat({timing(x264_hrd, 5), timing(x264_hrd, 6), STOP}), 5},
      {"reserved pic_struct 9", x264_hrd, concat({timing(x264_hrd, 9), STOP}), -1},
      {"no pic_struct_present_flag", without_flag, concat({timing(x264_hrd, 3), STOP}), -1},
      {"no picture timing", x264_hrd, concat({RECOVERY_POINT, STOP}), -1},
      {"a message too short for pic_struct", widest, concat({sei_message(1, hex("FF FF FF FF FF FF FF FF")), STOP}),
       -1},
  };
  for (const auto& c : cases) {
    parameters p;
    ASSERT_EQ(p.add(c.sps), 0) << c.name;
    h264_sei sei{};
    EXPECT_EQ(read_h264_sei(c.rbsp.data(), c.rbsp.size(), true, &sei), H264_SEI_READ) << c.name;
    EXPECT_EQ(h264_pic_struct(sei, p.sets->sps[0]), c.pic_struct) << c.name;
  }
}

// ---- ranges -------------------------------------------------------------

// Which reader refuses the stream's first units, if any does.
enum refused_by { NOTHING_REFUSED, SPS_REFUSED, PPS_REFUSED, SLICE_REFUSED };

refused_by what_refuses(const slice_case& c) {
  parameters p;
  if (p.add(c.sps) < 0) return SPS_REFUSED;
  if (p.add(c.pps) < 0) return PPS_REFUSED;
  h264_slice got;
  const h264_slice_read read = p.read(following(c.slice, c.sps, c.pps), &got);
  EXPECT_NE(read, H264_SLICE_NO_PARAMETERS) << c.name;
  return read == H264_SLICE_BROKEN ? SLICE_REFUSED : NOTHING_REFUSED;
}

// Each value read with ue(v) or se(v) is held to its range before it is
// used: one just outside makes the unit unreadable, one at the edge does
// not. The values said to overflow are those UndefinedBehaviorSanitizer
// caught in arithmetic on them.
TEST(HeaderReaders, RefuseValuesOutsideTheirRanges) {
  using change = void (*)(slice_case*);
  const struct {
    const char* name;
    change shape;  // of an SPS, a PPS and a P slice of frame_num 1
    refused_by want;
  } cases[] = {
      {"seq_parameter_set_id 32", [](slice_case* c) { c->sps.id = 32; }, SPS_REFUSED},
      {"chroma_format_idc 4", [](slice_case* c) { c->sps.profile_idc = 244; c->sps.chroma_format_idc = 4; },
       SPS_REFUSED},
      {"bit depths 14",
       [](slice_case* c) { c->sps.profile_idc = 244; c->sps.bit_depth_minus8[0] = c->sps.bit_depth_minus8[1] = 6; },
       NOTHING_REFUSED},
      {"luma bit depth 15", [](slice_case* c) { c->sps.profile_idc = 244; c->sps.bit_depth_minus8[0] = 7; },
       SPS_REFUSED},
      {"chroma bit depth 15", [](slice_case* c) { c->sps.profile_idc = 244; c->sps.bit_depth_minus8[1] = 7; },
       SPS_REFUSED},
      {"delta_scale 127 and -128",
       [](slice_case* c) {
         c->sps.profile_idc = 100;
         c->sps.scaling_matrix = true;
         c->sps.scaling_lists = {{127, -128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
       },
       NOTHING_REFUSED},
      {"delta_scale 128",
       [](slice_case* c) {
         c->sps.profile_idc = 100;
         c->sps.scaling_matrix = true;
         // A whole list of 16: without the range check the reader keeps
         // its place and would take it.
         c->sps.scaling_lists = {{128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
       },
       SPS_REFUSED},
      {"delta_scale -129",
       [](slice_case* c) {
         c->sps.profile_idc = 100;
         c->sps.scaling_matrix = true;
         c->sps.scaling_lists = {{0, -129, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
       },
       SPS_REFUSED},
      {"delta_scale 2^31 - 1 (8 + 2147483647 overflowed)",
       [](slice_case* c) {
         c->sps.profile_idc = 100;
         c->sps.scaling_matrix = true;
         c->sps.scaling_lists = {{2147483647, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
       },
       SPS_REFUSED},
      {"log2_max_frame_num 16", [](slice_case* c) { c->sps.log2_max_frame_num = 16; }, NOTHING_REFUSED},
      {"log2_max_frame_num 17", [](slice_case* c) { c->sps.log2_max_frame_num = 17; }, SPS_REFUSED},
      {"pic_order_cnt_type 3", [](slice_case* c) { c->sps.poc_type = 3; }, SPS_REFUSED},
      {"log2_max_pic_order_cnt_lsb 16", [](slice_case* c) { c->sps.log2_max_poc_lsb = 16; }, NOTHING_REFUSED},
      {"log2_max_pic_order_cnt_lsb 17", [](slice_case* c) { c->sps.log2_max_poc_lsb = 17; }, SPS_REFUSED},
      {"a POC cycle of 256", [](slice_case* c) { c->sps.poc_type = 1; c->sps.offset_for_ref_frame.resize(256); },
       SPS_REFUSED},
      {"max_num_ref_frames 16", [](slice_case* c) { c->sps.max_num_ref_frames = 16; }, NOTHING_REFUSED},
      {"max_num_ref_frames 17", [](slice_case* c) { c->sps.max_num_ref_frames = 17; }, SPS_REFUSED},

      {"pic_parameter_set_id 256", [](slice_case* c) { c->pps.id = 256; }, PPS_REFUSED},
      {"the PPS's seq_parameter_set_id 32", [](slice_case* c) { c->pps.sps_id = 32; }, PPS_REFUSED},
      {"9 slice groups", [](slice_case* c) { c->pps.num_slice_groups = 9; }, PPS_REFUSED},
      {"slice_group_map_type 7", [](slice_case* c) { c->pps.num_slice_groups = 2; c->pps.slice_group_map_type = 7; },
       PPS_REFUSED},
      // In an I slice, which has no use for them.
      {"32 references by default",
       [](slice_case* c) {
         c->pps.num_ref_idx_default[0] = c->pps.num_ref_idx_default[1] = 32;
         c->slice.slice_type = 7;
       },
       NOTHING_REFUSED},
      {"33 references by default in list 0", [](slice_case* c) { c->pps.num_ref_idx_default[0] = 33; }, PPS_REFUSED},
      {"33 references by default in list 1", [](slice_case* c) { c->pps.num_ref_idx_default[1] = 33; }, PPS_REFUSED},
      {"num_ref_idx_l0_default_active_minus1 2^31 - 1 (2147483647 + 1 overflowed)",
       [](slice_case* c) { c->pps.num_ref_idx_default[0] = 2147483648u; }, PPS_REFUSED},
      {"weighted_bipred_idc 3", [](slice_case* c) { c->pps.weighted_bipred_idc = 3; }, PPS_REFUSED},
      {"pic_init_qp_minus26 -62, pic_init_qs_minus26 25, chroma_qp_index_offset -12",
       [](slice_case* c) {
         c->pps.pic_init_qp_minus26 = -62;
         c->pps.pic_init_qs_minus26 = 25;
         c->pps.chroma_qp_index_offset = -12;
       },
       NOTHING_REFUSED},
      {"pic_init_qp_minus26 26", [](slice_case* c) { c->pps.pic_init_qp_minus26 = 26; }, PPS_REFUSED},
      {"pic_init_qp_minus26 -63", [](slice_case* c) { c->pps.pic_init_qp_minus26 = -63; }, PPS_REFUSED},
      {"pic_init_qs_minus26 -27", [](slice_case* c) { c->pps.pic_init_qs_minus26 = -27; }, PPS_REFUSED},
      {"chroma_qp_index_offset 13", [](slice_case* c) { c->pps.chroma_qp_index_offset = 13; }, PPS_REFUSED},

      {"slice_type 9", [](slice_case* c) { c->slice.slice_type = 9; }, NOTHING_REFUSED},
      {"slice_type 10", [](slice_case* c) { c->slice.slice_type = 10; }, SLICE_REFUSED},
      {"the slice's pic_parameter_set_id 256", [](slice_case* c) { c->slice.pps_id = 256; }, SLICE_REFUSED},
      {"first_mb_in_slice 98 of 99", [](slice_case* c) { c->slice.first_mb = 98; }, NOTHING_REFUSED},
      {"first_mb_in_slice 99 of 99", [](slice_case* c) { c->slice.first_mb = 99; }, SLICE_REFUSED},
      {"first_mb_in_slice 197 of a frame of 198 (fields allowed)",
       [](slice_case* c) { c->sps.frame_mbs_only = false; c->slice.first_mb = 197; }, NOTHING_REFUSED},
      {"first_mb_in_slice 198 of 198", [](slice_case* c) { c->sps.frame_mbs_only = false; c->slice.first_mb = 198; },
       SLICE_REFUSED},
      {"first_mb_in_slice 99 of a field of 99",
       [](slice_case* c) { c->sps.frame_mbs_only = false; c->slice.field = 1; c->slice.first_mb = 99; },
       SLICE_REFUSED},
      {"colour_plane_id 3",
       [](slice_case* c) {
         c->sps.profile_idc = 244;
         c->sps.chroma_format_idc = 3;
         c->sps.separate_colour_plane = true;
         c->slice.colour_plane_id = 3;
       },
       SLICE_REFUSED},
      {"idr_pic_id 65536",
       [](slice_case* c) {
         c->slice.idr = true;
         c->slice.slice_type = 7;
         c->slice.frame_num = 0;
         c->slice.idr_pic_id = 65536;
       },
       SLICE_REFUSED},
      {"redundant_pic_cnt 128",
       [](slice_case* c) { c->pps.redundant_pic_cnt_present = true; c->slice.redundant_pic_cnt = 128; },
       SLICE_REFUSED},
      {"16 references in a frame", [](slice_case* c) { c->slice.num_ref_idx_active_minus1[0] = 15; }, NOTHING_REFUSED},
      {"17 references in a frame", [](slice_case* c) { c->slice.num_ref_idx_active_minus1[0] = 16; }, SLICE_REFUSED},
      {"17 references of list 1 in a B frame",
       [](slice_case* c) {
         c->slice.slice_type = 6;
         c->slice.num_ref_idx_active_minus1[0] = 0;
         c->slice.num_ref_idx_active_minus1[1] = 16;
       },
       SLICE_REFUSED},
      {"32 references in a field",
       [](slice_case* c) {
         c->sps.frame_mbs_only = false;
         c->slice.field = 2;
         c->slice.num_ref_idx_active_minus1[0] = 31;
       },
       NOTHING_REFUSED},
      {"33 references in a field",
       [](slice_case* c) {
         c->sps.frame_mbs_only = false;
         c->slice.field = 2;
         c->slice.num_ref_idx_active_minus1[0] = 32;
       },
       SLICE_REFUSED},
      {"a P frame with 17 references by default", [](slice_case* c) { c->pps.num_ref_idx_default[0] = 17; },
       SLICE_REFUSED},
      {"a P field with 17 references by default",
       [](slice_case* c) { c->sps.frame_mbs_only = false; c->slice.field = 1; c->pps.num_ref_idx_default[0] = 17; },
       NOTHING_REFUSED},
      {"modification_of_pic_nums_idc 4", [](slice_case* c) { c->slice.list_modification[0] = {4, 0, 3}; },
       SLICE_REFUSED},
      {"abs_diff_pic_num_minus1 15 in a frame", [](slice_case* c) { c->slice.list_modification[0] = {0, 15, 3}; },
       NOTHING_REFUSED},
      {"abs_diff_pic_num_minus1 16 in a frame", [](slice_case* c) { c->slice.list_modification[0] = {1, 16, 3}; },
       SLICE_REFUSED},
      {"abs_diff_pic_num_minus1 31 in a field",
       [](slice_case* c) {
         c->sps.frame_mbs_only = false;
         c->slice.field = 1;
         c->slice.list_modification[0] = {1, 31, 3};
       },
       NOTHING_REFUSED},
      {"abs_diff_pic_num_minus1 32 in a field",
       [](slice_case* c) {
         c->sps.frame_mbs_only = false;
         c->slice.field = 1;
         c->slice.list_modification[0] = {0, 32, 3};
       },
       SLICE_REFUSED},
      {"long_term_pic_num 15 in a frame", [](slice_case* c) { c->slice.list_modification[0] = {2, 15, 3}; },
       NOTHING_REFUSED},
      {"long_term_pic_num 16 in a frame", [](slice_case* c) { c->slice.list_modification[0] = {2, 16, 3}; },
       SLICE_REFUSED},
      {"long_term_pic_num 31 in a field",
       [](slice_case* c) {
         c->sps.frame_mbs_only = false;
         c->slice.field = 1;
         c->slice.list_modification[0] = {2, 31, 3};
       },
       NOTHING_REFUSED},
      {"long_term_pic_num 32 in a field",
       [](slice_case* c) {
         c->sps.frame_mbs_only = false;
         c->slice.field = 1;
         c->slice.list_modification[0] = {2, 32, 3};
       },
       SLICE_REFUSED},
      {"two modifications of two references",
       [](slice_case* c) {
         c->slice.num_ref_idx_active_minus1[0] = 1;
         c->slice.list_modification[0] = {0, 0, 0, 1, 3};
       },
       NOTHING_REFUSED},
      {"two modifications of one reference", [](slice_case* c) { c->slice.list_modification[0] = {0, 0, 0, 1, 3}; },
       SLICE_REFUSED},
      {"two modifications of list 1's one reference",
       [](slice_case* c) { c->slice.slice_type = 1; c->slice.list_modification[1] = {0, 0, 0, 1, 3}; },
       SLICE_REFUSED},
      {"weight denominators 7",
       [](slice_case* c) {
         c->pps.weighted_pred = true;
         c->slice.luma_log2_weight_denom = c->slice.chroma_log2_weight_denom = 7;
       },
       NOTHING_REFUSED},
      {"luma_log2_weight_denom 8",
       [](slice_case* c) { c->pps.weighted_pred = true; c->slice.luma_log2_weight_denom = 8; }, SLICE_REFUSED},
      {"chroma_log2_weight_denom 8",
       [](slice_case* c) { c->pps.weighted_pred = true; c->slice.chroma_log2_weight_denom = 8; }, SLICE_REFUSED},
      {"weights and offsets -128 and 127",
       [](slice_case* c) {
         c->pps.weighted_pred = true;
         c->slice.luma_weight = -128;
         c->slice.luma_offset = 127;
         c->slice.chroma_weight = 127;
         c->slice.chroma_offset = -128;
       },
       NOTHING_REFUSED},
      {"luma_weight 128", [](slice_case* c) { c->pps.weighted_pred = true; c->slice.luma_weight = 128; },
       SLICE_REFUSED},
      {"luma_offset -129", [](slice_case* c) { c->pps.weighted_pred = true; c->slice.luma_offset = -129; },
       SLICE_REFUSED},
      {"chroma_weight -129", [](slice_case* c) { c->pps.weighted_pred = true; c->slice.chroma_weight = -129; },
       SLICE_REFUSED},
      {"chroma_offset 128", [](slice_case* c) { c->pps.weighted_pred = true; c->slice.chroma_offset = 128; },
       SLICE_REFUSED},
      {"memory_management_control_operation 7", [](slice_case* c) { c->slice.mmcos = {{.operation = 7}}; },
       SLICE_REFUSED},
      {"difference_of_pic_nums_minus1 15 in a frame",
       [](slice_case* c) { c->slice.mmcos = {{.operation = 1, .operands = {15}}}; }, NOTHING_REFUSED},
      {"difference_of_pic_nums_minus1 16 in a frame",
       [](slice_case* c) { c->slice.mmcos = {{.operation = 3, .operands = {16}}}; }, SLICE_REFUSED},
      {"MMCO 2's long_term_pic_num 31 in a field",
       [](slice_case* c) {
         c->sps.frame_mbs_only = false;
         c->slice.field = 2;
         c->slice.mmcos = {{.operation = 2, .operands = {31}}};
       },
       NOTHING_REFUSED},
      {"MMCO 2's long_term_pic_num 16 in a frame",
       [](slice_case* c) { c->slice.mmcos = {{.operation = 2, .operands = {16}}}; }, SLICE_REFUSED},
      {"long_term_frame_idx 15", [](slice_case* c) { c->slice.mmcos = {{.operation = 6, .operands = {15}}}; },
       NOTHING_REFUSED},
      {"MMCO 3's long_term_frame_idx 16",
       [](slice_case* c) { c->slice.mmcos = {{.operation = 3, .operands = {0, 16}}}; }, SLICE_REFUSED},
      {"MMCO 6's long_term_frame_idx 16", [](slice_case* c) { c->slice.mmcos = {{.operation = 6, .operands = {16}}}; },
       SLICE_REFUSED},
      {"max_long_term_frame_idx_plus1 16",
       [](slice_case* c) { c->slice.mmcos = {{.operation = 4, .operands = {16}}}; }, NOTHING_REFUSED},
      {"max_long_term_frame_idx_plus1 17",
       [](slice_case* c) { c->slice.mmcos = {{.operation = 4, .operands = {17}}}; }, SLICE_REFUSED},
      {"67 operations", [](slice_case* c) { c->slice.mmcos.assign(67, {.operation = 1}); }, NOTHING_REFUSED},
      {"68 operations", [](slice_case* c) { c->slice.mmcos.assign(68, {.operation = 1}); }, SLICE_REFUSED},
  };
  for (const auto& row : cases) {
    slice_case c{row.name, {}, {}, {.frame_num = 1}};
    row.shape(&c);
    EXPECT_EQ(what_refuses(c), row.want) << row.name;
  }
}

// ---- 7.4.1.2.4: the first slice of a new primary picture ---------------

TEST(BeginsNewPicture, EachComparison) {
  using change = void (*)(h264_slice*);
  const struct {
    const char* name;
    int poc_type;
    change previous;  // from a reference P frame
    change slice;     // from previous
    bool new_picture;
  } cases[] = {
      {"nothing changes", 0, [](h264_slice*) {}, [](h264_slice*) {}, false},
      {"nothing changes (POC type 1)", 1, [](h264_slice* s) { s->delta_poc[0] = 3; }, [](h264_slice*) {}, false},
      {"nothing changes (an IDR picture)", 0, [](h264_slice* s) { s->nal_unit_type = H264_IDR_SLICE; },
       [](h264_slice*) {}, false},
      {"pic_parameter_set_id", 0, [](h264_slice*) {}, [](h264_slice* s) { s->pps_id = 1; }, true},
      {"frame_num", 0, [](h264_slice*) {}, [](h264_slice* s) { s->frame_num++; }, true},
      {"field_pic_flag", 0, [](h264_slice*) {}, [](h264_slice* s) { s->field_pic = true; }, true},
      {"bottom_field_flag, the same lsb", 0, [](h264_slice* s) { s->field_pic = true; },
       [](h264_slice* s) { s->bottom_field = true; }, true},
      {"nal_ref_idc to 0", 0, [](h264_slice*) {}, [](h264_slice* s) { s->nal_ref_idc = 0; }, true},
      {"nal_ref_idc from 0", 0, [](h264_slice* s) { s->nal_ref_idc = 0; }, [](h264_slice* s) { s->nal_ref_idc = 1; },
       true},
      {"nal_ref_idc between two not 0", 0, [](h264_slice*) {}, [](h264_slice* s) { s->nal_ref_idc = 3; }, false},
      {"pic_order_cnt_lsb", 0, [](h264_slice*) {}, [](h264_slice* s) { s->poc_lsb++; }, true},
      {"delta_pic_order_cnt_bottom", 0, [](h264_slice*) {}, [](h264_slice* s) { s->delta_poc_bottom = -1; }, true},
      {"delta_pic_order_cnt[0] (POC type 1)", 1, [](h264_slice*) {}, [](h264_slice* s) { s->delta_poc[0] = 2; }, true},
      {"delta_pic_order_cnt[1] (POC type 1)", 1, [](h264_slice*) {}, [](h264_slice* s) { s->delta_poc[1] = -2; }, true},
      {"IdrPicFlag", 0, [](h264_slice*) {}, [](h264_slice* s) { s->nal_unit_type = H264_IDR_SLICE; }, true},
      {"idr_pic_id", 0, [](h264_slice* s) { s->nal_unit_type = H264_IDR_SLICE; },
       [](h264_slice* s) { s->idr_pic_id = 1; }, true},
  };
  for (const auto& c : cases) {
    h264_slice previous{};
    previous.nal_ref_idc = 2;
    previous.nal_unit_type = H264_SLICE;
    previous.frame_num = 3;
    previous.poc_lsb = 6;
    c.previous(&previous);
    h264_slice slice = previous;
    slice.first_mb_in_slice = 40;
    c.slice(&slice);
    h264_sps sps{};
    sps.valid = true;
    sps.log2_max_frame_num = 4;
    sps.poc_type = c.poc_type;
    sps.log2_max_poc_lsb = 6;
    EXPECT_EQ(begins_new_h264_picture(previous, slice, sps), c.new_picture) << c.name;
  }
}

// ---- 8.2.1: picture order counts ---------------------------------------

struct poc_step {
  slice_shape slice;
  int64_t poc;  // as the listing gives it: 0 for a picture with MMCO 5
};

void expect_pocs(const char* name, const sps_shape& sps, const pps_shape& pps, const std::vector<poc_step>& steps) {
  parameters p;
  ASSERT_EQ(p.add(sps), sps.id);
  ASSERT_EQ(p.add(pps), pps.id);
  h264_poc_state state = start_h264_poc();
  for (size_t i = 0; i < steps.size(); i++) {
    h264_slice slice;
    ASSERT_EQ(p.read(following(steps[i].slice, sps, pps), &slice), H264_SLICE_READ) << name << ", picture " << i;
    int64_t poc = -1;
    EXPECT_TRUE(decode_h264_poc(&state, slice, p.sps_of(slice), &poc)) << name << ", picture " << i;
    EXPECT_EQ(poc, steps[i].poc) << name << ", picture " << i;
  }
}

const std::vector<mmco> MMCO_5 = {{.operation = 5}};

TEST(DecodePoc, Type0) {
  // Worked by hand from 8.2.1.1, MaxPicOrderCntLsb 16.
  expect_pocs("POC type 0", {.log2_max_poc_lsb = 4, .frame_mbs_only = false},
              {.bottom_field_pic_order_in_frame_present = true},
              {
                  {{.idr = true, .slice_type = 7, .frame_num = 0, .poc_lsb = 0, .delta_poc_bottom = 1}, 0},
                  {{.nal_ref_idc = 0, .slice_type = 6, .frame_num = 1, .poc_lsb = 2}, 2},
                  {{.frame_num = 1, .poc_lsb = 6}, 6},
                  {{.frame_num = 2, .poc_lsb = 12}, 12},
                  // lsb 2 after 12: PicOrderCntMsb 16.
                  {{.frame_num = 3, .poc_lsb = 2}, 18},
                  // Back across the wrap: Msb 0; a non-reference picture
                  // leaves the previous reference picture's counts.
                  {{.nal_ref_idc = 0, .slice_type = 6, .frame_num = 4, .poc_lsb = 14}, 14},
                  // MMCO 5 in a frame whose bottom field comes first: Top
                  // 16 + 6, Bottom 22 - 5, so after the reset Top is 5 and
                  // the next picture takes prevPicOrderCntMsb 0 and
                  // prevPicOrderCntLsb 5.
                  {{.frame_num = 4, .poc_lsb = 6, .delta_poc_bottom = -5, .mmcos = MMCO_5}, 0},
                  // 10 - 5 is under half of 16: Msb 0 (with prevLsb 0 it
                  // would be -16, with 22 it would be 16).
                  {{.frame_num = 1, .poc_lsb = 10}, 10},
                  // Fields: each its own count.
                  {{.frame_num = 2, .field = 1, .poc_lsb = 12}, 12},
                  {{.frame_num = 3, .field = 2, .poc_lsb = 13, .mmcos = MMCO_5}, 0},
                  // After MMCO 5 in a bottom field prevPicOrderCntLsb is 0
                  // (with 13 the Msb would be 16).
                  {{.frame_num = 1, .poc_lsb = 3}, 3},
              });
}

TEST(DecodePoc, Type0CarriesOnlyReferencePicturesCounts) {
  // MaxPicOrderCntLsb 16, the counts climbing by 8 to 40; the non-reference
  // picture at 47 sets neither prevPicOrderCntMsb nor prevPicOrderCntLsb,
  // so lsb 2 after it is read against 40: 34 (against 47 it would be 50).
  expect_pocs("POC type 0, a non-reference picture between", {.log2_max_poc_lsb = 4}, {},
              {
                  {{.idr = true, .slice_type = 7, .frame_num = 0, .poc_lsb = 0}, 0},
                  {{.frame_num = 1, .poc_lsb = 8}, 8},
                  {{.frame_num = 2, .poc_lsb = 0}, 16},
                  {{.frame_num = 3, .poc_lsb = 8}, 24},
                  {{.frame_num = 4, .poc_lsb = 0}, 32},
                  {{.frame_num = 5, .poc_lsb = 8}, 40},
                  {{.nal_ref_idc = 0, .slice_type = 6, .frame_num = 6, .poc_lsb = 15}, 47},
                  {{.frame_num = 6, .poc_lsb = 2}, 34},
              });
}

TEST(DecodePoc, Type1) {
  // Worked by hand from 8.2.1.2: MaxFrameNum 16, offset_for_ref_frame
  // {4, 6} (10 a cycle), offset_for_non_ref_pic -5,
  // offset_for_top_to_bottom_field 1.
  expect_pocs("POC type 1",
              {.poc_type = 1, .offset_for_non_ref_pic = -5, .offset_for_top_to_bottom_field = 1,
               .offset_for_ref_frame = {4, 6}, .frame_mbs_only = false},
              {.bottom_field_pic_order_in_frame_present = true},
              {
                  {{.idr = true, .slice_type = 7, .frame_num = 0}, 0},
                  // absFrameNum 1: offset_for_ref_frame[0].
                  {{.frame_num = 1}, 4},
                  // A non-reference picture: absFrameNum 2 - 1, then 4 - 5.
                  {{.nal_ref_idc = 0, .slice_type = 6, .frame_num = 2}, -1},
                  {{.frame_num = 2}, 10},
                  // absFrameNum 3: one cycle and 4; Top 14 + 2, Bottom
                  // 16 + 1 - 3.
                  {{.frame_num = 3, .delta_poc = {2, -3}}, 14},
                  // absFrameNum 14: six cycles, 4 and 6.
                  {{.frame_num = 14}, 70},
                  // frame_num wraps: FrameNumOffset 16, absFrameNum 17.
                  {{.frame_num = 1}, 84},
                  // Fields: absFrameNum 18, 90; the bottom field adds
                  // offset_for_top_to_bottom_field and its own delta.
                  {{.frame_num = 2, .field = 1}, 90},
                  {{.frame_num = 2, .field = 2, .delta_poc = {3, 0}}, 94},
                  {{.frame_num = 3, .mmcos = MMCO_5}, 0},
                  // After MMCO 5: prevFrameNum 0 and prevFrameNumOffset 0,
                  // so frame_num 1 is no wrap (it would give 84).
                  {{.frame_num = 1}, 4},
              });
}

TEST(DecodePoc, Type2) {
  // Worked by hand from 8.2.1.3, MaxFrameNum 16: twice (FrameNumOffset +
  // frame_num), one less for a non-reference picture.
  expect_pocs("POC type 2", {.poc_type = 2, .frame_mbs_only = false}, {},
              {
                  {{.idr = true, .slice_type = 7, .frame_num = 0}, 0},
                  {{.frame_num = 1}, 2},
                  {{.nal_ref_idc = 0, .slice_type = 6, .frame_num = 2}, 3},
                  {{.frame_num = 2}, 4},
                  {{.frame_num = 3, .field = 1}, 6},
                  {{.frame_num = 3, .field = 2}, 6},
                  {{.frame_num = 15}, 30},
                  {{.frame_num = 0}, 32},  // FrameNumOffset 16
                  {{.frame_num = 3, .mmcos = MMCO_5}, 0},
                  // prevFrameNum 0 after MMCO 5: no wrap (it would give 36).
                  {{.frame_num = 2}, 4},
                  {{.nal_ref_idc = 0, .slice_type = 6, .frame_num = 3}, 5},
              });
}

// POC type 1 with offset_for_ref_frame[0] = 2^31 - 1 and a frame_num of 16
// bits that counts down, so that FrameNumOffset grows by 2^16 a picture:
// the expected counts overflowed 64 bits (4295032828 * 2147483647) and
// were listed as +-9.2e18. With offsets of 0 every count is 0, until
// FrameNumOffset leaves the 32 bits. Either way nothing is decoded from
// there until MMCO 5 or an IDR picture.
TEST(DecodePoc, FrameNumOffsetLeaving32Bits) {
  for (const int32_t offset : {2147483647, 0}) {
    const sps_shape sps{.log2_max_frame_num = 16, .poc_type = 1, .offset_for_ref_frame = {offset}};
    parameters p;
    ASSERT_EQ(p.add(sps), 0);
    ASSERT_EQ(p.add(pps_shape{}), 0);
    h264_poc_state state = start_h264_poc();
    auto decode = [&](const slice_shape& shape, int64_t* poc) {
      h264_slice slice;
      EXPECT_EQ(p.read(following(shape, sps, {}), &slice), H264_SLICE_READ);
      return decode_h264_poc(&state, slice, p.sps_of(slice), poc);
    };
    int64_t poc = -1;
    EXPECT_TRUE(decode({.idr = true, .slice_type = 7}, &poc));
    EXPECT_EQ(poc, 0);
    int decoded = 0;
    for (uint32_t picture = 1; picture < 70001; picture++) {
      poc = -1;
      if (decode({.frame_num = (65536 - picture % 65536) % 65536}, &poc)) {
        decoded++;
        EXPECT_EQ(poc, 0) << "picture " << picture;
      } else {
        EXPECT_EQ(poc, -1) << "picture " << picture;
      }
    }
    // FrameNumOffset reaches 2^31 at picture 32769.
    EXPECT_EQ(decoded, offset == 0 ? 32768 : 0) << "offset " << offset;
    // MMCO 5 is no start while the counts are unknown; after it
    // FrameNumOffset is 0, and 2^31 - 1 itself a count.
    EXPECT_FALSE(decode({.frame_num = 5, .mmcos = MMCO_5}, &poc));
    EXPECT_TRUE(decode({.frame_num = 1}, &poc)) << "offset " << offset;
    EXPECT_EQ(poc, offset);
    EXPECT_TRUE(decode({.nal_ref_idc = 0, .frame_num = 2}, &poc)) << "offset " << offset;
    EXPECT_EQ(poc, offset);
    EXPECT_TRUE(decode({.idr = true, .slice_type = 7}, &poc));
    EXPECT_EQ(poc, 0);
  }
}

// The field order counts of one picture at the ends of the 32 bits (POC
// type 1, after an IDR picture).
TEST(DecodePoc, FieldOrderCountsAtTheEndsOf32Bits) {
  const struct {
    const char* name;
    sps_shape sps;
    slice_shape slice;
    bool decoded;
    int64_t poc;
  } cases[] = {
      {"2^31 - 1", {.poc_type = 1, .offset_for_ref_frame = {2147483647}}, {.frame_num = 1}, true, 2147483647},
      {"a bottom count of 2^31",
       {.poc_type = 1, .offset_for_top_to_bottom_field = 1, .offset_for_ref_frame = {2147483647}},
       {.frame_num = 1},
       false,
       0},
      {"a top field's 2^31 - 1: no bottom count",
       {.poc_type = 1,
        .offset_for_top_to_bottom_field = 1,
        .offset_for_ref_frame = {2147483647},
        .frame_mbs_only = false},
       {.frame_num = 1, .field = 1},
       true,
       2147483647},
      {"-2^31",
       {.poc_type = 1, .offset_for_non_ref_pic = -2147483647, .offset_for_ref_frame = {5}},
       {.nal_ref_idc = 0, .frame_num = 1, .delta_poc = {-1, 0}},
       true,
       INT32_MIN},
      {"-2^31 - 1",
       {.poc_type = 1, .offset_for_non_ref_pic = -2147483647, .offset_for_ref_frame = {5}},
       {.nal_ref_idc = 0, .frame_num = 1, .delta_poc = {-2, 0}},
       false,
       0},
  };
  for (const auto& c : cases) {
    parameters p;
    ASSERT_EQ(p.add(c.sps), 0);
    ASSERT_EQ(p.add(pps_shape{}), 0);
    h264_poc_state state = start_h264_poc();
    h264_slice slice;
    int64_t poc = -1;
    ASSERT_EQ(p.read(following({.idr = true, .slice_type = 7}, c.sps, {}), &slice), H264_SLICE_READ);
    EXPECT_TRUE(decode_h264_poc(&state, slice, p.sps_of(slice), &poc));
    ASSERT_EQ(p.read(following(c.slice, c.sps, {}), &slice), H264_SLICE_READ);
    poc = 0;
    EXPECT_EQ(decode_h264_poc(&state, slice, p.sps_of(slice), &poc), c.decoded) << c.name;
    EXPECT_EQ(poc, c.poc) << c.name;
  }
}

// POC type 0, MaxPicOrderCntLsb 2^16, lsb 0 and 2^15 in turn: the count
// rises by 2^15 a picture, PicOrderCntMsb by 2^16 every other one.
TEST(DecodePoc, PicOrderCntMsbLeaving32Bits) {
  h264_sps sps{};
  sps.valid = true;
  sps.log2_max_frame_num = 16;
  sps.log2_max_poc_lsb = 16;
  auto picture = [](uint32_t lsb) {
    h264_slice s{};
    s.nal_ref_idc = 1;
    s.nal_unit_type = H264_SLICE;
    s.poc_lsb = lsb;
    return s;
  };
  h264_poc_state state = start_h264_poc();
  h264_slice idr = picture(0);
  idr.nal_unit_type = H264_IDR_SLICE;
  int64_t poc = -1;
  EXPECT_TRUE(decode_h264_poc(&state, idr, sps, &poc));
  for (uint32_t i = 1; i < 65534; i++) {
    ASSERT_TRUE(decode_h264_poc(&state, picture(i % 2 * 32768), sps, &poc)) << i;
    ASSERT_EQ(poc, int64_t{32768} * i);
  }
  // A bottom count of 2^31 is not decoded, but PicOrderCntMsb
  // (2^31 - 2^16) is carried.
  h264_slice high_bottom = picture(0);
  high_bottom.delta_poc_bottom = 65536;
  EXPECT_FALSE(decode_h264_poc(&state, high_bottom, sps, &poc));
  EXPECT_TRUE(decode_h264_poc(&state, picture(32768), sps, &poc));
  EXPECT_EQ(poc, 2147450880);
  // PicOrderCntMsb 2^31: lost, and so is the next picture.
  EXPECT_FALSE(decode_h264_poc(&state, picture(0), sps, &poc));
  EXPECT_FALSE(decode_h264_poc(&state, picture(32768), sps, &poc));
  // MMCO 5 in a frame: prevPicOrderCntLsb 3 after it, with no
  // PicOrderCntMsb needed.
  h264_slice mmco5 = picture(4);
  mmco5.delta_poc_bottom = -3;
  mmco5.mmco5 = true;
  EXPECT_FALSE(decode_h264_poc(&state, mmco5, sps, &poc));
  EXPECT_TRUE(decode_h264_poc(&state, picture(6), sps, &poc));
  EXPECT_EQ(poc, 6);
  EXPECT_TRUE(decode_h264_poc(&state, picture(10), sps, &poc));
  EXPECT_EQ(poc, 10);
}

}  // namespace
}  // namespace annexb
