#include "h264_syntax.h"

#include <algorithm>
#include <cstring>

namespace annexb {

size_t unescape_rbsp(const uint8_t* payload, size_t len, uint8_t* out, size_t out_cap) {
  size_t n = 0;
  int zeros = 0;
  for (size_t i = 0; i < len && n < out_cap; i++) {
    const uint8_t b = payload[i];
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out[n++] = b;
  }
  return n;
}

bit_reader make_bit_reader(const uint8_t* data, size_t len) { return {data, len, 0, false}; }

uint32_t read_bits(bit_reader* r, int count) {
  uint32_t value = 0;
  for (int k = 0; k < count; k++) {
    uint32_t bit = 0;
    if (r->bit < r->len * 8) {
      bit = static_cast<uint32_t>(r->data[r->bit / 8]) >> (7 - r->bit % 8) & 1u;
    } else {
      r->overrun = true;
    }
    r->bit++;
    value = value << 1 | bit;
  }
  return value;
}

bool read_flag(bit_reader* r) { return read_bits(r, 1) != 0; }

uint32_t read_ue(bit_reader* r) {
  int leading_zeros = 0;
  while (!read_flag(r)) {
    if (r->overrun || ++leading_zeros > 31) {
      r->overrun = true;
      return 0;
    }
  }
  if (leading_zeros == 0) return 0;
  return (1u << leading_zeros) - 1 + read_bits(r, leading_zeros);
}

int32_t read_se(bit_reader* r) {
  const uint32_t k = read_ue(r);
  const auto magnitude = static_cast<int32_t>((k + 1) / 2);
  return k % 2 == 1 ? magnitude : -magnitude;
}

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

void skip_scaling_list(bit_reader* r, int size) {
  int last_scale = 8;
  int next_scale = 8;
  for (int j = 0; j < size; j++) {
    if (next_scale != 0) next_scale = (last_scale + read_se(r) + 256) % 256;
    if (next_scale != 0) last_scale = next_scale;
  }
}

// ref_pic_list_modification() for one list: pairs until idc 3.
void skip_ref_pic_list_modification(bit_reader* r) {
  if (!read_flag(r)) return;
  for (int guard = 0; guard < 1000 && !r->overrun; guard++) {
    const uint32_t idc = read_ue(r);
    if (idc == 3) return;
    read_ue(r);  // abs_diff_pic_num_minus1 or long_term_pic_num
  }
}

void skip_weights(bit_reader* r, int references, bool chroma) {
  for (int i = 0; i < references && !r->overrun; i++) {
    if (read_flag(r)) {
      read_se(r);
      read_se(r);
    }
    if (chroma && read_flag(r)) {
      for (int c = 0; c < 4; c++) read_se(r);
    }
  }
}

}  // namespace

int read_sps(const uint8_t* rbsp, size_t len, h264_parameter_sets* sets) {
  bit_reader r = make_bit_reader(rbsp, len);
  h264_sps sps{};
  sps.profile_idc = static_cast<int>(read_bits(&r, 8));
  read_bits(&r, 16);  // constraint flags, reserved bits, level_idc
  const uint32_t id = read_ue(&r);
  if (id >= MAX_SPS) return -1;
  sps.chroma_format_idc = 1;
  if (has_chroma_format(sps.profile_idc)) {
    sps.chroma_format_idc = static_cast<int>(read_ue(&r));
    if (sps.chroma_format_idc == 3) sps.separate_colour_plane = read_flag(&r);
    read_ue(&r);  // bit_depth_luma_minus8
    read_ue(&r);  // bit_depth_chroma_minus8
    read_flag(&r);  // qpprime_y_zero_transform_bypass_flag
    if (read_flag(&r)) {
      const int lists = sps.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; i++) {
        if (read_flag(&r)) skip_scaling_list(&r, i < 6 ? 16 : 64);
      }
    }
  }
  const uint32_t log2_max_frame_num_minus4 = read_ue(&r);
  if (log2_max_frame_num_minus4 > 12) return -1;
  sps.log2_max_frame_num = static_cast<int>(log2_max_frame_num_minus4) + 4;
  const uint32_t poc_type = read_ue(&r);
  if (poc_type > 2) return -1;
  sps.poc_type = static_cast<int>(poc_type);
  if (sps.poc_type == 0) {
    const uint32_t log2_max_poc_lsb_minus4 = read_ue(&r);
    if (log2_max_poc_lsb_minus4 > 12) return -1;
    sps.log2_max_poc_lsb = static_cast<int>(log2_max_poc_lsb_minus4) + 4;
  } else if (sps.poc_type == 1) {
    sps.delta_pic_order_always_zero = read_flag(&r);
    sps.offset_for_non_ref_pic = read_se(&r);
    sps.offset_for_top_to_bottom_field = read_se(&r);
    const uint32_t cycle = read_ue(&r);
    if (cycle >= MAX_POC_CYCLE) return -1;
    sps.num_ref_frames_in_poc_cycle = static_cast<int>(cycle);
    for (uint32_t i = 0; i < cycle; i++) sps.offset_for_ref_frame[i] = read_se(&r);
  }
  read_ue(&r);    // max_num_ref_frames
  read_flag(&r);  // gaps_in_frame_num_value_allowed_flag
  read_ue(&r);    // pic_width_in_mbs_minus1
  read_ue(&r);    // pic_height_in_map_units_minus1
  sps.frame_mbs_only = read_flag(&r);
  if (r.overrun) return -1;
  sps.valid = true;
  sets->sps[id] = sps;
  return static_cast<int>(id);
}

int read_pps(const uint8_t* rbsp, size_t len, h264_parameter_sets* sets) {
  bit_reader r = make_bit_reader(rbsp, len);
  h264_pps pps{};
  const uint32_t id = read_ue(&r);
  const uint32_t sps_id = read_ue(&r);
  if (id >= MAX_PPS || sps_id >= MAX_SPS) return -1;
  pps.sps_id = static_cast<int>(sps_id);
  read_flag(&r);  // entropy_coding_mode_flag
  pps.bottom_field_pic_order_in_frame_present = read_flag(&r);
  const uint32_t slice_groups = read_ue(&r) + 1;
  if (slice_groups > 8) return -1;
  if (slice_groups > 1) {
    const uint32_t map_type = read_ue(&r);
    if (map_type == 0) {
      for (uint32_t g = 0; g < slice_groups; g++) read_ue(&r);  // run_length_minus1
    } else if (map_type == 2) {
      for (uint32_t g = 0; g + 1 < slice_groups; g++) {
        read_ue(&r);  // top_left
        read_ue(&r);  // bottom_right
      }
    } else if (map_type >= 3 && map_type <= 5) {
      read_flag(&r);  // slice_group_change_direction_flag
      read_ue(&r);    // slice_group_change_rate_minus1
    } else if (map_type == 6) {
      const uint32_t map_units = read_ue(&r) + 1;
      int bits = 0;
      while ((1u << bits) < slice_groups) bits++;
      for (uint32_t u = 0; u < map_units && !r.overrun; u++) read_bits(&r, bits);
    }
  }
  pps.num_ref_idx_l0_default = static_cast<int>(read_ue(&r)) + 1;
  pps.num_ref_idx_l1_default = static_cast<int>(read_ue(&r)) + 1;
  pps.weighted_pred = read_flag(&r);
  pps.weighted_bipred_idc = static_cast<int>(read_bits(&r, 2));
  read_se(&r);    // pic_init_qp_minus26
  read_se(&r);    // pic_init_qs_minus26
  read_se(&r);    // chroma_qp_index_offset
  read_flag(&r);  // deblocking_filter_control_present_flag
  read_flag(&r);  // constrained_intra_pred_flag
  pps.redundant_pic_cnt_present = read_flag(&r);
  if (r.overrun) return -1;
  pps.valid = true;
  sets->pps[id] = pps;
  return static_cast<int>(id);
}

slice_read read_slice_header(uint8_t header_byte, const uint8_t* rbsp, size_t len, const h264_parameter_sets& sets,
                             h264_slice* slice) {
  bit_reader r = make_bit_reader(rbsp, len);
  *slice = h264_slice{};
  slice->nal_ref_idc = header_byte >> 5 & 3;
  slice->nal_unit_type = header_byte & 0x1F;
  slice->first_mb_in_slice = read_ue(&r);
  slice->slice_type = static_cast<int>(read_ue(&r) % 5);
  const uint32_t pps_id = read_ue(&r);
  if (r.overrun || pps_id >= MAX_PPS) return SLICE_BROKEN;
  slice->pps_id = static_cast<int>(pps_id);
  const h264_pps& pps = sets.pps[pps_id];
  if (!pps.valid || !sets.sps[pps.sps_id].valid) return SLICE_NO_PARAMETERS;
  const h264_sps& sps = sets.sps[pps.sps_id];
  const bool idr = slice->nal_unit_type == NAL_IDR_SLICE;
  if (sps.separate_colour_plane) slice->colour_plane_id = static_cast<int>(read_bits(&r, 2));
  slice->frame_num = read_bits(&r, sps.log2_max_frame_num);
  if (!sps.frame_mbs_only) {
    slice->field_pic = read_flag(&r);
    if (slice->field_pic) slice->bottom_field = read_flag(&r);
  }
  if (idr) slice->idr_pic_id = read_ue(&r);
  const bool both_fields = pps.bottom_field_pic_order_in_frame_present && !slice->field_pic;
  if (sps.poc_type == 0) {
    slice->poc_lsb = read_bits(&r, sps.log2_max_poc_lsb);
    if (both_fields) slice->delta_poc_bottom = read_se(&r);
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    slice->delta_poc[0] = read_se(&r);
    if (both_fields) slice->delta_poc[1] = read_se(&r);
  }
  if (pps.redundant_pic_cnt_present) slice->redundant_pic_cnt = read_ue(&r);
  if (r.overrun) return SLICE_BROKEN;

  // The rest is read only for memory_management_control_operation 5; a
  // header cut short there leaves it unseen.
  const int type = slice->slice_type;
  const bool b = type == 1;
  const bool p_or_sp = type == 0 || type == 3;
  int refs_l0 = pps.num_ref_idx_l0_default;
  int refs_l1 = pps.num_ref_idx_l1_default;
  if (b) read_flag(&r);  // direct_spatial_mv_pred_flag
  if (p_or_sp || b) {
    if (read_flag(&r)) {
      refs_l0 = static_cast<int>(std::min<uint32_t>(read_ue(&r), 63)) + 1;
      if (b) refs_l1 = static_cast<int>(std::min<uint32_t>(read_ue(&r), 63)) + 1;
    }
  }
  if (type != 2 && type != 4) skip_ref_pic_list_modification(&r);
  if (b) skip_ref_pic_list_modification(&r);
  if ((pps.weighted_pred && p_or_sp) || (pps.weighted_bipred_idc == 1 && b)) {
    const bool chroma = !sps.separate_colour_plane && sps.chroma_format_idc != 0;
    read_ue(&r);  // luma_log2_weight_denom
    if (chroma) read_ue(&r);
    skip_weights(&r, refs_l0, chroma);
    if (b) skip_weights(&r, refs_l1, chroma);
  }
  if (slice->nal_ref_idc != 0) {
    if (idr) {
      read_bits(&r, 2);
    } else if (read_flag(&r)) {
      for (int guard = 0; guard < 1000 && !r.overrun; guard++) {
        const uint32_t op = read_ue(&r);
        if (op == 0) break;
        if (op == 5) slice->mmco5 = true;
        if (op == 1 || op == 3) read_ue(&r);
        if (op == 2) read_ue(&r);
        if (op == 3 || op == 6) read_ue(&r);
        if (op == 4) read_ue(&r);
      }
    }
  }
  if (r.overrun) slice->mmco5 = false;
  return SLICE_READ;
}

bool begins_new_picture(const h264_slice& previous, const h264_slice& slice, const h264_sps& sps) {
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
  const bool idr = slice.nal_unit_type == NAL_IDR_SLICE;
  const bool previous_idr = previous.nal_unit_type == NAL_IDR_SLICE;
  if (idr != previous_idr) return true;
  return idr && previous_idr && slice.idr_pic_id != previous.idr_pic_id;
}

poc_state start_poc() { return poc_state{}; }

int64_t decode_poc(poc_state* state, const h264_slice& slice, const h264_sps& sps) {
  const bool idr = slice.nal_unit_type == NAL_IDR_SLICE;
  const bool reference = slice.nal_ref_idc != 0;
  const bool top_only = slice.field_pic && !slice.bottom_field;
  const bool bottom_only = slice.field_pic && slice.bottom_field;
  const int64_t max_frame_num = int64_t{1} << sps.log2_max_frame_num;
  int64_t top = 0;
  int64_t bottom = 0;
  int64_t frame_num_offset = 0;
  int64_t poc_msb = 0;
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
  } else {
    const int64_t prev_offset = state->prev_had_mmco5 ? 0 : state->prev_frame_num_offset;
    if (!idr) {
      frame_num_offset = state->prev_frame_num > slice.frame_num ? prev_offset + max_frame_num : prev_offset;
    }
    if (sps.poc_type == 1) {
      const int cycle_len = sps.num_ref_frames_in_poc_cycle;
      int64_t abs_frame_num = cycle_len != 0 ? frame_num_offset + slice.frame_num : 0;
      if (!reference && abs_frame_num > 0) abs_frame_num--;
      int64_t expected = 0;
      if (abs_frame_num > 0) {
        int64_t delta_per_cycle = 0;
        for (int i = 0; i < cycle_len; i++) delta_per_cycle += sps.offset_for_ref_frame[i];
        const int64_t cycles = (abs_frame_num - 1) / cycle_len;
        const int64_t in_cycle = (abs_frame_num - 1) % cycle_len;
        expected = cycles * delta_per_cycle;
        for (int64_t i = 0; i <= in_cycle; i++) expected += sps.offset_for_ref_frame[i];
      }
      if (!reference) expected += sps.offset_for_non_ref_pic;
      if (!slice.field_pic) {
        top = expected + slice.delta_poc[0];
        bottom = top + sps.offset_for_top_to_bottom_field + slice.delta_poc[1];
      } else if (top_only) {
        top = expected + slice.delta_poc[0];
      } else {
        bottom = expected + sps.offset_for_top_to_bottom_field + slice.delta_poc[0];
      }
    } else {
      int64_t temp = 0;
      if (!idr) temp = 2 * (frame_num_offset + slice.frame_num) - (reference ? 0 : 1);
      top = temp;
      bottom = temp;
    }
  }
  const int64_t poc = top_only ? top : bottom_only ? bottom : std::min(top, bottom);

  // What the next picture needs of this one.
  state->prev_frame_num_offset = frame_num_offset;
  state->prev_frame_num = slice.mmco5 ? 0 : slice.frame_num;
  state->prev_had_mmco5 = slice.mmco5;
  if (reference) {
    state->prev_ref_had_mmco5 = slice.mmco5;
    state->prev_ref_bottom_field = bottom_only;
    // After MMCO 5 the picture's counts are taken relative to its own POC.
    state->prev_ref_top_after_mmco5 = top - poc;
    state->prev_poc_msb = poc_msb;
    state->prev_poc_lsb = static_cast<int64_t>(slice.poc_lsb);
  }
  return slice.mmco5 ? 0 : poc;
}

bool sei_has_recovery_point(const uint8_t* rbsp, size_t len) {
  size_t at = 0;
  while (at < len && rbsp[at] != 0x80) {
    uint32_t type = 0;
    while (at < len && rbsp[at] == 0xFF) type += rbsp[at++];
    if (at >= len) return false;
    type += rbsp[at++];
    size_t size = 0;
    while (at < len && rbsp[at] == 0xFF) size += rbsp[at++];
    if (at >= len) return false;
    size += rbsp[at++];
    if (type == 6) return true;
    at += size;
  }
  return false;
}

}  // namespace annexb
