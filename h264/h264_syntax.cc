#include "h264_syntax.h"

#include <algorithm>
#include <cstring>

#include "syntax_reader.h"

namespace annexb {

namespace {

// The profiles whose SPS carries chroma_format_idc and the scaling lists.
bool has_chroma_format(int profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

void skip_scaling_list(syntax_reader* r, int size) {
  int last_scale = 8;
  int next_scale = 8;
  for (int j = 0; j < size && !fails(*r); j++) {
    if (next_scale != 0) next_scale = (last_scale + se_in(r, -128, 127) + 256) % 256;
    if (next_scale != 0) last_scale = next_scale;
  }
}

// The largest num_ref_idx_lX_active_minus1 + 1: 16 in a frame, 32 in a field.
constexpr uint32_t MAX_FRAME_REFERENCES = 16;
constexpr uint32_t MAX_FIELD_REFERENCES = 32;
// The largest LongTermFrameIdx any stream has (max_num_ref_frames - 1), and
// so the largest LongTermPicNum of a frame and of a field.
constexpr uint32_t MAX_LONG_TERM_FRAME_IDX = 15;
constexpr uint32_t MAX_LONG_TERM_PIC_NUM_OF_FIELD = 2 * MAX_LONG_TERM_FRAME_IDX + 1;

// What the slice's references and picture numbers allow.
struct slice_limits {
  uint32_t max_references;     // of a list
  uint32_t max_pic_num;        // MaxPicNum
  uint32_t max_long_term_pic_num;
};

// ref_pic_list_modification() for one list: pairs until idc 3, at most one
// for each reference of the list. Types 1, 2 and 5 know idc 0 to 3 only (4
// and 5 are the MVC form of type 20).
void read_ref_pic_list_modification(syntax_reader* r, uint32_t references, const slice_limits& limits,
                                    h264_list_modification* modifications, int* count) {
  *count = 0;
  if (!flag(r)) return;
  for (uint32_t n = 0; !fails(*r); n++) {
    const uint32_t idc = ue_to(r, 3);
    if (fails(*r) || idc == 3) return;
    if (n == references) {
      r->out_of_range = true;
      return;
    }
    // long_term_pic_num, or abs_diff_pic_num_minus1.
    const uint32_t value = idc == 2 ? ue_to(r, limits.max_long_term_pic_num) : ue_to(r, limits.max_pic_num - 1);
    modifications[(*count)++] = {static_cast<uint8_t>(idc), value};
  }
}

void skip_weights(syntax_reader* r, uint32_t references, bool chroma) {
  for (uint32_t i = 0; i < references && !fails(*r); i++) {
    if (flag(r)) {
      se_in(r, -128, 127);  // luma_weight_lX
      se_in(r, -128, 127);  // luma_offset_lX
    }
    if (chroma && flag(r)) {
      for (int c = 0; c < 4; c++) se_in(r, -128, 127);  // chroma_weight_lX, chroma_offset_lX
    }
  }
}

// dec_ref_pic_marking() of a non-IDR picture, with adaptive marking: the
// operations until 0. Returns whether one of them is 5; an operation cut
// short is not kept.
bool read_mmcos(syntax_reader* r, const slice_limits& limits, h264_slice_references* refs) {
  bool mmco5 = false;
  refs->mmco_count = 0;
  for (int count = 0; !fails(*r); count++) {
    const uint32_t op = ue_to(r, 6);
    if (fails(*r) || op == 0) break;
    if (count == H264_MAX_MMCOS) {
      r->out_of_range = true;
      break;
    }
    if (op == 5) mmco5 = true;
    h264_memory_operation m{static_cast<uint8_t>(op), 0, 0, 0, 0};
    if (op == 1 || op == 3) m.difference_of_pic_nums_minus1 = ue_to(r, limits.max_pic_num - 1);
    if (op == 2) m.long_term_pic_num = ue_to(r, limits.max_long_term_pic_num);
    if (op == 3 || op == 6) m.long_term_frame_idx = ue_to(r, MAX_LONG_TERM_FRAME_IDX);
    if (op == 4) m.max_long_term_frame_idx_plus1 = ue_to(r, MAX_LONG_TERM_FRAME_IDX + 1);
    if (!fails(*r)) refs->mmcos[refs->mmco_count++] = m;
  }
  return mmco5;
}

// hrd_parameters() (E.1.2): the lengths of the picture timing SEI's
// delays, in bits.
void read_hrd_parameters(syntax_reader* r, int* cpb_removal_delay_length, int* dpb_output_delay_length) {
  const uint32_t cpb_count = ue_to(r, 31) + 1;
  bits(r, 8);  // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i < cpb_count && !fails(*r); i++) {
    skip_ue(r);  // bit_rate_value_minus1
    skip_ue(r);  // cpb_size_value_minus1
    flag(r);     // cbr_flag
  }
  bits(r, 5);  // initial_cpb_removal_delay_length_minus1
  *cpb_removal_delay_length = static_cast<int>(bits(r, 5)) + 1;
  *dpb_output_delay_length = static_cast<int>(bits(r, 5)) + 1;
  bits(r, 5);  // time_offset_length
}

h264_vui no_vui() {
  h264_vui vui{};
  vui.max_num_reorder_frames = -1;
  vui.max_dec_frame_buffering = -1;
  return vui;
}

// vui_parameters() (E.1.1). Returns no_vui() when it does not parse or a
// value lies outside its range.
h264_vui read_vui(syntax_reader r) {
  h264_vui vui = no_vui();
  if (flag(&r) && bits(&r, 8) == 255) bits(&r, 32);  // aspect_ratio_idc, Extended_SAR's sar_width and sar_height
  if (flag(&r)) flag(&r);                            // overscan_appropriate_flag
  if (flag(&r)) {                                    // video_signal_type_present_flag
    bits(&r, 4);                                     // video_format, video_full_range_flag
    if (flag(&r)) bits(&r, 24);                      // the colour description
  }
  if (flag(&r)) {  // chroma_loc_info_present_flag
    skip_ue(&r);
    skip_ue(&r);
  }
  vui.timing_info_present = flag(&r);
  if (vui.timing_info_present) {
    vui.num_units_in_tick = bits(&r, 32);
    vui.time_scale = bits(&r, 32);
    vui.fixed_frame_rate = flag(&r);
  }
  const bool nal_hrd = flag(&r);
  if (nal_hrd) read_hrd_parameters(&r, &vui.cpb_removal_delay_length, &vui.dpb_output_delay_length);
  const bool vcl_hrd = flag(&r);
  if (vcl_hrd) {
    int cpb_length = 0;
    int dpb_length = 0;
    read_hrd_parameters(&r, &cpb_length, &dpb_length);
    if (!nal_hrd) {
      vui.cpb_removal_delay_length = cpb_length;
      vui.dpb_output_delay_length = dpb_length;
    }
  }
  vui.cpb_dpb_delays_present = nal_hrd || vcl_hrd;
  if (vui.cpb_dpb_delays_present) flag(&r);  // low_delay_hrd_flag
  vui.pic_struct_present = flag(&r);
  if (flag(&r)) {                             // bitstream_restriction_flag
    flag(&r);                                 // motion_vectors_over_pic_boundaries_flag
    for (int i = 0; i < 4; i++) skip_ue(&r);  // max_bytes_per_pic_denom to log2_max_mv_length_vertical
    vui.max_num_reorder_frames = static_cast<int>(ue_to(&r, 16));
    vui.max_dec_frame_buffering = static_cast<int>(ue_to(&r, 16));
    if (vui.max_num_reorder_frames > vui.max_dec_frame_buffering) r.out_of_range = true;
  }
  return fails(r) ? no_vui() : vui;
}

// MaxDpbMbs of Table A-1 by level_idc; level 1b, 9 or 11, is told apart
// by the caller.
struct level_limit {
  int level_idc;
  int max_dpb_mbs;
};

constexpr level_limit LEVEL_LIMITS[] = {
    {9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},   {20, 2376},   {21, 4752},
    {22, 8100},   {30, 8100},   {31, 18000},  {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},
    {50, 110400}, {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320},
};

bool is_intra_profile(const h264_sps& sps) {
  switch (sps.profile_idc) {
    case 44: case 86: case 100: case 110: case 122: case 244:
      return sps.constraint_set3;
    default:
      return false;
  }
}

}  // namespace

int read_h264_sps(const uint8_t* rbsp, size_t len, h264_parameter_sets* sets) {
  syntax_reader r = make_syntax_reader(rbsp, len);
  h264_sps sps{};
  sps.profile_idc = static_cast<int>(bits(&r, 8));
  bits(&r, 3);  // constraint_set0_flag to constraint_set2_flag
  sps.constraint_set3 = flag(&r);
  bits(&r, 4);  // constraint_set4_flag, constraint_set5_flag, reserved_zero_2bits
  sps.level_idc = static_cast<int>(bits(&r, 8));
  const uint32_t id = ue_to(&r, H264_MAX_SPS - 1);
  sps.chroma_format_idc = 1;
  if (has_chroma_format(sps.profile_idc)) {
    sps.chroma_format_idc = static_cast<int>(ue_to(&r, 3));
    if (sps.chroma_format_idc == 3) sps.separate_colour_plane = flag(&r);
    ue_to(&r, 6);  // bit_depth_luma_minus8
    ue_to(&r, 6);  // bit_depth_chroma_minus8
    flag(&r);      // qpprime_y_zero_transform_bypass_flag
    if (flag(&r)) {
      const int lists = sps.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; i++) {
        if (flag(&r)) skip_scaling_list(&r, i < 6 ? 16 : 64);
      }
    }
  }
  sps.log2_max_frame_num = static_cast<int>(ue_to(&r, 12)) + 4;
  sps.poc_type = static_cast<int>(ue_to(&r, 2));
  if (sps.poc_type == 0) {
    sps.log2_max_poc_lsb = static_cast<int>(ue_to(&r, 12)) + 4;
  } else if (sps.poc_type == 1) {
    sps.delta_pic_order_always_zero = flag(&r);
    sps.offset_for_non_ref_pic = se_any(&r);
    sps.offset_for_top_to_bottom_field = se_any(&r);
    sps.num_ref_frames_in_poc_cycle = static_cast<int>(ue_to(&r, H264_MAX_POC_CYCLE - 1));
    for (int i = 0; i < sps.num_ref_frames_in_poc_cycle; i++) sps.offset_for_ref_frame[i] = se_any(&r);
  }
  sps.max_num_ref_frames = static_cast<int>(ue_to(&r, 16));  // at most MaxDpbFrames
  sps.gaps_in_frame_num_allowed = flag(&r);
  sps.pic_width_in_mbs = read_ue(&r.bits) + 1;
  sps.pic_height_in_map_units = read_ue(&r.bits) + 1;
  sps.frame_mbs_only = flag(&r);
  if (!sps.frame_mbs_only) sps.mb_adaptive_frame_field = flag(&r);
  if (fails(r)) return -1;
  flag(&r);        // direct_8x8_inference_flag
  if (flag(&r)) {  // frame_cropping_flag: the four offsets
    for (int i = 0; i < 4; i++) skip_ue(&r);
  }
  // The VUI does not make the SPS unreadable: one that does not parse
  // reads as none.
  sps.vui = flag(&r) ? read_vui(r) : no_vui();  // vui_parameters_present_flag
  sps.valid = true;
  sets->sps[id] = sps;
  return static_cast<int>(id);
}

int h264_max_dpb_frames(const h264_sps& sps) {
  const bool level_1b = sps.level_idc == 11 && sps.constraint_set3 &&
                        (sps.profile_idc == 66 || sps.profile_idc == 77 || sps.profile_idc == 88);
  const int level_idc = level_1b ? 9 : sps.level_idc;
  for (const level_limit& limit : LEVEL_LIMITS) {
    if (limit.level_idc != level_idc) continue;
    // A frame of field macroblock pairs is two map units high
    // (FrameHeightInMbs); dividing by each in turn keeps the product of up
    // to 2^65 out of the sums.
    const uint64_t map_units = uint64_t{sps.pic_width_in_mbs} * sps.pic_height_in_map_units;
    const uint64_t mbs_per_map_unit = sps.frame_mbs_only ? 1 : 2;
    const uint64_t frames = static_cast<uint64_t>(limit.max_dpb_mbs) / mbs_per_map_unit / map_units;
    return static_cast<int>(std::min<uint64_t>(frames, 16));
  }
  return -1;
}

h264_output_bounds h264_output_bounds_of(const h264_sps& sps) {
  if (sps.vui.max_dec_frame_buffering >= 0) return {sps.vui.max_num_reorder_frames, sps.vui.max_dec_frame_buffering};
  if (is_intra_profile(sps)) return {0, 0};
  const int max_dpb_frames = h264_max_dpb_frames(sps);
  if (max_dpb_frames < 0) return {-1, -1};
  const int frames = std::max(max_dpb_frames, sps.max_num_ref_frames);
  return {frames, frames};
}

int read_h264_pps(const uint8_t* rbsp, size_t len, h264_parameter_sets* sets) {
  syntax_reader r = make_syntax_reader(rbsp, len);
  h264_pps pps{};
  const uint32_t id = ue_to(&r, H264_MAX_PPS - 1);
  pps.sps_id = static_cast<int>(ue_to(&r, H264_MAX_SPS - 1));
  flag(&r);  // entropy_coding_mode_flag
  pps.bottom_field_pic_order_in_frame_present = flag(&r);
  const uint32_t slice_groups = ue_to(&r, 7) + 1;
  if (slice_groups > 1) {
    // The map's values are bounded by the picture size, which the SPS
    // gives; this PPS may come before it.
    const uint32_t map_type = ue_to(&r, 6);
    if (map_type == 0) {
      for (uint32_t g = 0; g < slice_groups; g++) skip_ue(&r);  // run_length_minus1
    } else if (map_type == 2) {
      for (uint32_t g = 0; g + 1 < slice_groups; g++) {
        skip_ue(&r);  // top_left
        skip_ue(&r);  // bottom_right
      }
    } else if (map_type >= 3 && map_type <= 5) {
      flag(&r);     // slice_group_change_direction_flag
      skip_ue(&r);  // slice_group_change_rate_minus1
    } else if (map_type == 6) {
      const uint32_t map_units = read_ue(&r.bits) + 1;
      int id_bits = 0;
      while ((1u << id_bits) < slice_groups) id_bits++;
      for (uint32_t u = 0; u < map_units && !fails(r); u++) bits(&r, id_bits);
    }
  }
  pps.num_ref_idx_l0_default = static_cast<int>(ue_to(&r, MAX_FIELD_REFERENCES - 1)) + 1;
  pps.num_ref_idx_l1_default = static_cast<int>(ue_to(&r, MAX_FIELD_REFERENCES - 1)) + 1;
  pps.weighted_pred = flag(&r);
  pps.weighted_bipred_idc = static_cast<int>(bits(&r, 2));
  if (pps.weighted_bipred_idc == 3) r.out_of_range = true;
  // pic_init_qp_minus26 goes down to -(26 + QpBdOffsetY): -62 with the
  // deepest luma the SPS may give.
  se_in(&r, -62, 25);
  se_in(&r, -26, 25);  // pic_init_qs_minus26
  se_in(&r, -12, 12);  // chroma_qp_index_offset
  flag(&r);            // deblocking_filter_control_present_flag
  flag(&r);            // constrained_intra_pred_flag
  pps.redundant_pic_cnt_present = flag(&r);
  if (fails(r)) return -1;
  pps.valid = true;
  sets->pps[id] = pps;
  return static_cast<int>(id);
}

h264_slice_read read_h264_slice_header(uint8_t header_byte, const uint8_t* rbsp, size_t len,
                                       const h264_parameter_sets& sets, h264_slice* slice) {
  syntax_reader r = make_syntax_reader(rbsp, len);
  *slice = h264_slice{};
  slice->nal_ref_idc = header_byte >> 5 & 3;
  slice->nal_unit_type = header_byte & 0x1F;
  slice->first_mb_in_slice = read_ue(&r.bits);
  slice->slice_type = static_cast<int>(ue_to(&r, 9) % 5);
  slice->pps_id = static_cast<int>(ue_to(&r, H264_MAX_PPS - 1));
  if (fails(r)) return H264_SLICE_BROKEN;
  const h264_pps& pps = sets.pps[slice->pps_id];
  if (!pps.valid || !sets.sps[pps.sps_id].valid) return H264_SLICE_NO_PARAMETERS;
  const h264_sps& sps = sets.sps[pps.sps_id];
  slice->num_ref_idx_default[0] = pps.num_ref_idx_l0_default;
  slice->num_ref_idx_default[1] = pps.num_ref_idx_l1_default;
  const bool idr = slice->nal_unit_type == H264_IDR_SLICE;
  if (sps.separate_colour_plane) {
    slice->colour_plane_id = static_cast<int>(bits(&r, 2));
    if (slice->colour_plane_id == 3) r.out_of_range = true;
  }
  slice->frame_num = bits(&r, sps.log2_max_frame_num);
  if (!sps.frame_mbs_only) {
    slice->field_pic = flag(&r);
    if (slice->field_pic) slice->bottom_field = flag(&r);
  }
  // first_mb_in_slice is below PicSizeInMbs: the map units, twice over in
  // a frame of a stream that may hold fields.
  const uint64_t map_units = uint64_t{sps.pic_width_in_mbs} * sps.pic_height_in_map_units;
  const uint64_t mbs_per_map_unit = !sps.frame_mbs_only && !slice->field_pic ? 2 : 1;
  if (slice->first_mb_in_slice / mbs_per_map_unit >= map_units) r.out_of_range = true;
  if (idr) slice->idr_pic_id = ue_to(&r, 65535);
  const bool both_fields = pps.bottom_field_pic_order_in_frame_present && !slice->field_pic;
  if (sps.poc_type == 0) {
    slice->poc_lsb = bits(&r, sps.log2_max_poc_lsb);
    if (both_fields) slice->delta_poc_bottom = se_any(&r);
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    slice->delta_poc[0] = se_any(&r);
    if (both_fields) slice->delta_poc[1] = se_any(&r);
  }
  if (pps.redundant_pic_cnt_present) slice->redundant_pic_cnt = ue_to(&r, 127);
  if (fails(r)) return H264_SLICE_BROKEN;

  // The rest is read only for memory_management_control_operation 5; a
  // header cut short before its code is in whole leaves it unseen.
  const int type = slice->slice_type;
  const bool b = type == 1;
  const bool p_or_sp = type == 0 || type == 3;
  const uint32_t max_frame_num = 1u << sps.log2_max_frame_num;
  const slice_limits limits = {
      slice->field_pic ? MAX_FIELD_REFERENCES : MAX_FRAME_REFERENCES,
      slice->field_pic ? 2 * max_frame_num : max_frame_num,
      slice->field_pic ? MAX_LONG_TERM_PIC_NUM_OF_FIELD : MAX_LONG_TERM_FRAME_IDX,
  };
  auto refs_l0 = static_cast<uint32_t>(pps.num_ref_idx_l0_default);
  auto refs_l1 = static_cast<uint32_t>(pps.num_ref_idx_l1_default);
  if (b) flag(&r);  // direct_spatial_mv_pred_flag
  if (p_or_sp || b) {
    if (flag(&r)) {  // num_ref_idx_active_override_flag
      refs_l0 = ue_to(&r, limits.max_references - 1) + 1;
      if (b) refs_l1 = ue_to(&r, limits.max_references - 1) + 1;
    }
    // The PPS's defaults go to 32, a frame's lists to 16.
    if (!r.bits.overrun && (refs_l0 > limits.max_references || (b && refs_l1 > limits.max_references))) {
      r.out_of_range = true;
    }
  }
  h264_slice_references& refs = slice->references;
  if (p_or_sp || b) {
    read_ref_pic_list_modification(&r, refs_l0, limits, refs.modifications[0], &refs.modification_count[0]);
  }
  if (b) read_ref_pic_list_modification(&r, refs_l1, limits, refs.modifications[1], &refs.modification_count[1]);
  if ((pps.weighted_pred && p_or_sp) || (pps.weighted_bipred_idc == 1 && b)) {
    const bool chroma = !sps.separate_colour_plane && sps.chroma_format_idc != 0;
    ue_to(&r, 7);  // luma_log2_weight_denom
    if (chroma) ue_to(&r, 7);  // chroma_log2_weight_denom
    skip_weights(&r, refs_l0, chroma);
    if (b) skip_weights(&r, refs_l1, chroma);
  }
  if (slice->nal_ref_idc != 0) {
    if (idr) {
      slice->no_output_of_prior_pics = flag(&r);
      refs.long_term_reference = flag(&r);
    } else if ((refs.adaptive_marking = flag(&r))) {
      slice->mmco5 = read_mmcos(&r, limits, &refs);
    }
  }
  if (r.out_of_range) return H264_SLICE_BROKEN;
  // The reference fields are known when the header was there as far as
  // the end of dec_ref_pic_marking.
  refs.references_read = !r.bits.overrun;
  refs.num_ref_idx_active[0] = p_or_sp || b ? static_cast<int>(refs_l0) : 0;
  refs.num_ref_idx_active[1] = b ? static_cast<int>(refs_l1) : 0;
  return H264_SLICE_READ;
}

bool begins_new_h264_picture(const h264_slice& previous, const h264_slice& slice, const h264_sps& sps) {
  if (slice.frame_num != previous.frame_num) return true;
  if (slice.pps_id != previous.pps_id) return true;
  if (slice.field_pic != previous.field_pic) return true;
  if (slice.field_pic && previous.field_pic && slice.bottom_field != previous.bottom_field) return true;
  if (slice.nal_ref_idc != previous.nal_ref_idc && (slice.nal_ref_idc == 0 || previous.nal_ref_idc == 0)) return true;
  if (sps.poc_type == 0 &&
      (slice.poc_lsb != previous.poc_lsb || slice.delta_poc_bottom != previous.delta_poc_bottom)) {
    return true;
  }
  if (sps.poc_type == 1 &&
      (slice.delta_poc[0] != previous.delta_poc[0] || slice.delta_poc[1] != previous.delta_poc[1])) {
    return true;
  }
  const bool idr = slice.nal_unit_type == H264_IDR_SLICE;
  const bool previous_idr = previous.nal_unit_type == H264_IDR_SLICE;
  if (idr != previous_idr) return true;
  return idr && previous_idr && slice.idr_pic_id != previous.idr_pic_id;
}

h264_poc_state start_h264_poc() { return h264_poc_state{}; }

namespace {

bool in_32_bits(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

bool add(int64_t a, int64_t b, int64_t* sum) { return !__builtin_add_overflow(a, b, sum); }

// expectedPicOrderCnt of POC type 1 before the non-reference offset, for
// absFrameNum > 0 (8.2.1.2). False when it leaves 64 bits, and with them
// the 32 that the field order counts built on it must keep.
bool expected_poc(const h264_sps& sps, int64_t abs_frame_num, int64_t* expected) {
  const int cycle_len = sps.num_ref_frames_in_poc_cycle;
  int64_t per_cycle = 0;  // no more than 255 * (2^31 - 1)
  for (int i = 0; i < cycle_len; i++) per_cycle += sps.offset_for_ref_frame[i];
  const int64_t cycles = (abs_frame_num - 1) / cycle_len;
  const auto in_cycle = static_cast<int>((abs_frame_num - 1) % cycle_len);
  int64_t sum = 0;
  if (__builtin_mul_overflow(cycles, per_cycle, &sum)) return false;
  for (int i = 0; i <= in_cycle; i++) {
    if (!add(sum, sps.offset_for_ref_frame[i], &sum)) return false;
  }
  *expected = sum;
  return true;
}

}  // namespace

bool decode_h264_poc(h264_poc_state* state, const h264_slice& slice, const h264_sps& sps, int64_t* poc) {
  h264_picture_order order{};
  if (!decode_h264_picture_order(state, slice, sps, &order)) return false;
  *poc = order.poc;
  return true;
}

bool decode_h264_picture_order(h264_poc_state* state, const h264_slice& slice, const h264_sps& sps,
                               h264_picture_order* order) {
  const bool idr = slice.nal_unit_type == H264_IDR_SLICE;
  const bool reference = slice.nal_ref_idc != 0;
  const bool top_only = slice.field_pic && !slice.bottom_field;
  const bool bottom_only = slice.field_pic && slice.bottom_field;
  const int64_t max_frame_num = int64_t{1} << sps.log2_max_frame_num;
  // The state's counts lie in 32 bits, a slice's lsb and frame_num in 16,
  // so sums of a few of them stay far within 64 bits; only POC type 1
  // multiplies.
  int64_t top = 0;
  int64_t bottom = 0;
  int64_t frame_num_offset = 0;
  int64_t poc_msb = 0;
  bool known = true;     // what the previous pictures left is known
  bool in_range = true;  // this picture's counts lie in 32 bits
  if (sps.poc_type == 0) {
    const int64_t max_lsb = int64_t{1} << sps.log2_max_poc_lsb;
    int64_t prev_msb = state->prev_poc_msb;
    int64_t prev_lsb = state->prev_poc_lsb;
    if (idr) {
      prev_msb = 0;
      prev_lsb = 0;
    } else if (state->prev_ref_had_mmco5) {
      prev_msb = 0;
      prev_lsb = state->prev_ref_bottom_field ? 0 : state->prev_ref_top_after_mmco5;
    } else {
      known = !state->lost;
    }
    const auto lsb = static_cast<int64_t>(slice.poc_lsb);
    if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
      poc_msb = prev_msb + max_lsb;
    } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
      poc_msb = prev_msb - max_lsb;
    } else {
      poc_msb = prev_msb;
    }
    if (!bottom_only) top = poc_msb + lsb;
    if (!slice.field_pic) bottom = top + slice.delta_poc_bottom;
    if (bottom_only) bottom = poc_msb + lsb;
    in_range = in_32_bits(poc_msb);
    // Only a reference picture's counts are carried.
    if (reference) state->lost = !(known && in_range);
  } else {
    if (!idr) {
      const int64_t prev_offset = state->prev_had_mmco5 ? 0 : state->prev_frame_num_offset;
      known = state->prev_had_mmco5 || !state->lost;
      frame_num_offset = state->prev_frame_num > slice.frame_num ? prev_offset + max_frame_num : prev_offset;
    }
    in_range = in_32_bits(frame_num_offset);
    state->lost = !(known && in_range);
    if (sps.poc_type == 1) {
      int64_t abs_frame_num = sps.num_ref_frames_in_poc_cycle != 0 ? frame_num_offset + slice.frame_num : 0;
      if (!reference && abs_frame_num > 0) abs_frame_num--;
      int64_t expected = 0;
      if (abs_frame_num > 0) in_range = in_range && expected_poc(sps, abs_frame_num, &expected);
      if (!reference) in_range = in_range && add(expected, sps.offset_for_non_ref_pic, &expected);
      if (!slice.field_pic) {
        in_range = in_range && add(expected, slice.delta_poc[0], &top) &&
                   add(top, sps.offset_for_top_to_bottom_field, &bottom) && add(bottom, slice.delta_poc[1], &bottom);
      } else if (top_only) {
        in_range = in_range && add(expected, slice.delta_poc[0], &top);
      } else {
        in_range = in_range && add(expected, sps.offset_for_top_to_bottom_field, &bottom) &&
                   add(bottom, slice.delta_poc[0], &bottom);
      }
    } else {
      int64_t temp = 0;
      if (!idr) temp = 2 * (frame_num_offset + slice.frame_num) - (reference ? 0 : 1);
      top = temp;
      bottom = temp;
    }
  }
  in_range = in_range && (bottom_only || in_32_bits(top)) && (top_only || in_32_bits(bottom));

  // What the next picture needs of this one: counts that left the 32 bits,
  // or were not known, are not carried (the state is lost instead).
  state->prev_frame_num_offset = known && in_32_bits(frame_num_offset) ? frame_num_offset : 0;
  state->prev_frame_num = slice.mmco5 ? 0 : slice.frame_num;
  state->prev_had_mmco5 = slice.mmco5;
  if (reference) {
    state->prev_ref_had_mmco5 = slice.mmco5;
    state->prev_ref_bottom_field = bottom_only;
    // After MMCO 5 a frame's TopFieldOrderCnt less the smaller of its two
    // counts, which needs no PicOrderCntMsb; a top field's is 0.
    state->prev_ref_top_after_mmco5 = slice.field_pic ? 0 : std::max<int64_t>(0, -int64_t{slice.delta_poc_bottom});
    state->prev_poc_msb = known && in_32_bits(poc_msb) ? poc_msb : 0;
    state->prev_poc_lsb = static_cast<int64_t>(slice.poc_lsb);
  }
  if (!known || !in_range) return false;
  const int64_t poc = top_only ? top : bottom_only ? bottom : std::min(top, bottom);
  // After MMCO 5 the counts are taken relative to the picture's own
  // (tempPicOrderCnt): the field's own is 0, a frame's smaller one.
  const int64_t temp = slice.mmco5 ? poc : 0;
  *order = {poc - temp, top_only || !bottom_only ? top - temp : 0, bottom_only || !top_only ? bottom - temp : 0};
  return true;
}

h264_sei_read read_h264_sei(const uint8_t* rbsp, size_t len, bool whole, h264_sei* sei) {
  *sei = h264_sei{};
  sei_messages messages = start_sei_messages(rbsp, len, whole);
  size_t type = 0;
  size_t size = 0;
  const uint8_t* payload = nullptr;
  sei_next next = SEI_NEXT_MESSAGE;
  while ((next = next_sei_message(&messages, &type, &payload, &size)) == SEI_NEXT_MESSAGE) {
    if (type == 1 && !sei->has_pic_timing) {
      sei->has_pic_timing = true;
      sei->pic_timing_len = static_cast<uint8_t>(std::min(size, H264_PIC_TIMING_HEAD));
      std::memcpy(sei->pic_timing, payload, sei->pic_timing_len);
    } else if (type == 6 && !sei->has_recovery_point) {
      // recovery_frame_cnt, exact_match_flag, broken_link_flag,
      // changing_slice_group_idc.
      bit_reader r = make_bit_reader(payload, size);
      const uint32_t frames = read_ue(&r);
      read_bits(&r, 4);
      if (!r.overrun && frames <= 65535) {
        sei->has_recovery_point = true;
        sei->recovery_frame_cnt = frames;
      }
    }
  }
  if (next == SEI_NO_MORE_MESSAGES) return H264_SEI_READ;
  return whole ? H264_SEI_BROKEN : H264_SEI_CUT_OFF;
}

int h264_pic_struct(const h264_sei& sei, const h264_sps& sps) {
  if (!sei.has_pic_timing || !sps.vui.pic_struct_present) return -1;
  bit_reader r = make_bit_reader(sei.pic_timing, sei.pic_timing_len);
  if (sps.vui.cpb_dpb_delays_present) {
    read_bits(&r, sps.vui.cpb_removal_delay_length);  // cpb_removal_delay
    read_bits(&r, sps.vui.dpb_output_delay_length);   // dpb_output_delay
  }
  const auto pic_struct = static_cast<int>(read_bits(&r, 4));
  return r.overrun || pic_struct > 8 ? -1 : pic_struct;
}

}  // namespace annexb
