// Hand-made H.264 units for the tests: parameter sets and slice headers
// written bit by bit, with Exp-Golomb codes and emulation prevention, for
// stream shapes no encoder at hand makes (fields, redundant slices, colour
// planes, prefix units, POC type 1, weight tables, memory management
// operations). Each is written as an RBSP (*_rbsp) or as a unit with its
// start code (*_unit). The shapes write any value they are given, in range
// or not.
#pragma once

#include <cstdint>
#include <vector>

#include "rbsp_writer.h"

namespace annexb {

using unit_bytes_t = std::vector<uint8_t>;

// A unit: a start code prefix, the header byte and the RBSP with emulation
// prevention.
inline unit_bytes_t nal_unit(uint8_t header, const std::vector<uint8_t>& rbsp, bool four_byte_prefix = false) {
  unit_bytes_t out = four_byte_prefix ? unit_bytes_t{0, 0, 0, 1, header} : unit_bytes_t{0, 0, 1, header};
  const std::vector<uint8_t> payload = escape_rbsp(rbsp);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct sps_shape {
  int id = 0;
  int profile_idc = 66;
  bool constraint_set3 = false;
  int level_idc = 30;
  int chroma_format_idc = 1;  // written for the high profiles only
  bool separate_colour_plane = false;
  uint32_t bit_depth_minus8[2] = {0, 0};  // luma, chroma; written with chroma_format_idc
  // With a scaling matrix: the delta_scale values of each list present,
  // written as given (as many as the list has entries, or fewer ending in
  // one that makes nextScale 0); lists past the end, or empty, are absent.
  bool scaling_matrix = false;
  std::vector<std::vector<int32_t>> scaling_lists = {};
  int log2_max_frame_num = 4;
  int poc_type = 0;
  int log2_max_poc_lsb = 6;
  // With poc_type 1.
  bool delta_pic_order_always_zero = false;
  int32_t offset_for_non_ref_pic = 0;
  int32_t offset_for_top_to_bottom_field = 0;
  std::vector<int32_t> offset_for_ref_frame = {};
  uint32_t max_num_ref_frames = 1;
  uint32_t pic_width_in_mbs = 11;  // 176 wide
  uint32_t pic_height_in_map_units = 9;  // 144 high in frames
  bool frame_mbs_only = true;
  bool mb_adaptive_frame_field = false;  // with frame_mbs_only false
  // A VUI, when vui is set or max_num_reorder_frames is 0 or more: a SAR,
  // timing_info when time_scale is not 0, HRD parameters of two CPBs, and
  // the bitstream restriction with max_num_reorder_frames 0 or more.
  bool vui = false;
  uint32_t num_units_in_tick = 1;
  uint32_t time_scale = 50;
  bool fixed_frame_rate = true;
  bool nal_hrd = true;
  bool vcl_hrd = false;
  int cpb_removal_delay_length = 32;  // in each HRD: the _minus1 + 1
  int dpb_output_delay_length = 32;
  bool pic_struct_present = false;
  int max_num_reorder_frames = -1;
  int max_dec_frame_buffering = -1;  // written as max_num_ref_frames when -1
};

// The profiles whose SPS carries chroma_format_idc and the scaling matrix.
inline bool has_chroma_format(int profile_idc) {
  for (int p : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
    if (profile_idc == p) return true;
  }
  return false;
}

inline std::vector<uint8_t> sps_rbsp(const sps_shape& s) {
  bit_writer w;
  w.put(static_cast<uint32_t>(s.profile_idc), 8);
  w.put(s.constraint_set3 ? 0x10 : 0, 8);  // constraint flags
  w.put(static_cast<uint32_t>(s.level_idc), 8);
  w.ue(static_cast<uint32_t>(s.id));
  if (has_chroma_format(s.profile_idc)) {
    w.ue(static_cast<uint32_t>(s.chroma_format_idc));
    if (s.chroma_format_idc == 3) w.flag(s.separate_colour_plane);
    w.ue(s.bit_depth_minus8[0]);
    w.ue(s.bit_depth_minus8[1]);
    w.flag(false);
    w.flag(s.scaling_matrix);
    if (s.scaling_matrix) {
      const int lists = s.chroma_format_idc != 3 ? 8 : 12;
      for (size_t i = 0; i < static_cast<size_t>(lists); i++) {
        const bool present = i < s.scaling_lists.size() && !s.scaling_lists[i].empty();
        w.flag(present);
        for (size_t k = 0; present && k < s.scaling_lists[i].size(); k++) w.se(s.scaling_lists[i][k]);
      }
    }
  }
  w.ue(static_cast<uint32_t>(s.log2_max_frame_num - 4));
  w.ue(static_cast<uint32_t>(s.poc_type));
  if (s.poc_type == 0) w.ue(static_cast<uint32_t>(s.log2_max_poc_lsb - 4));
  if (s.poc_type == 1) {
    w.flag(s.delta_pic_order_always_zero);
    w.se(s.offset_for_non_ref_pic);
    w.se(s.offset_for_top_to_bottom_field);
    w.ue(static_cast<uint32_t>(s.offset_for_ref_frame.size()));
    for (int32_t offset : s.offset_for_ref_frame) w.se(offset);
  }
  w.ue(s.max_num_ref_frames);
  w.flag(false);   // gaps
  w.ue(s.pic_width_in_mbs - 1);
  w.ue(s.pic_height_in_map_units - 1);
  w.flag(s.frame_mbs_only);
  if (!s.frame_mbs_only) w.flag(s.mb_adaptive_frame_field);
  w.flag(true);   // direct_8x8_inference_flag
  w.flag(false);  // cropping
  const bool restriction = s.max_num_reorder_frames >= 0;
  w.flag(s.vui || restriction);
  if (s.vui || restriction) {
    w.flag(true);
    w.put(255, 8);  // Extended_SAR
    w.put(1, 16);
    w.put(1, 16);
    w.flag(false);  // overscan
    w.flag(false);  // video signal type
    w.flag(false);  // chroma location
    w.flag(s.time_scale != 0);
    if (s.time_scale != 0) {
      w.put(s.num_units_in_tick, 32);
      w.put(s.time_scale, 32);
      w.flag(s.fixed_frame_rate);
    }
    for (bool hrd : {s.nal_hrd, s.vcl_hrd}) {
      w.flag(hrd);
      if (!hrd) continue;
      w.ue(1);  // cpb_cnt_minus1
      w.put(0x34, 8);
      for (int i = 0; i < 2; i++) {
        w.ue(1000);
        w.ue(2000);
        w.flag(false);
      }
      w.put(31, 5);  // initial_cpb_removal_delay_length_minus1
      w.put(static_cast<uint32_t>(s.cpb_removal_delay_length - 1), 5);
      w.put(static_cast<uint32_t>(s.dpb_output_delay_length - 1), 5);
      w.put(31, 5);  // time_offset_length
    }
    if (s.nal_hrd || s.vcl_hrd) w.flag(false);  // low_delay_hrd_flag
    w.flag(s.pic_struct_present);
    w.flag(restriction);
    if (restriction) {
      w.flag(true);
      for (uint32_t v : {2u, 1u, 16u, 16u}) w.ue(v);
      w.ue(static_cast<uint32_t>(s.max_num_reorder_frames));
      w.ue(s.max_dec_frame_buffering >= 0 ? static_cast<uint32_t>(s.max_dec_frame_buffering) : s.max_num_ref_frames);
    }
  }
  return w.finish();
}

inline unit_bytes_t sps_unit(const sps_shape& s) { return nal_unit(0x67, sps_rbsp(s), true); }

// A picture timing message (D.1.3) as the SPS lays it out: the two delays
// in its HRD's lengths when it has an HRD, pic_struct (whatever
// pic_struct_present_flag says), and clock_timestamp_flag 0 for each
// timestamp the pic_struct has (none for a reserved one).
inline std::vector<uint8_t> h264_pic_timing(const sps_shape& sps, uint32_t cpb_removal_delay, uint32_t dpb_output_delay,
                                            uint32_t pic_struct) {
  bit_writer w;
  const bool vui = sps.vui || sps.max_num_reorder_frames >= 0;
  if (vui && (sps.nal_hrd || sps.vcl_hrd)) {
    w.put(cpb_removal_delay, sps.cpb_removal_delay_length);
    w.put(dpb_output_delay, sps.dpb_output_delay_length);
  }
  w.put(pic_struct, 4);
  constexpr int NUM_CLOCK_TS[16] = {1, 1, 1, 2, 2, 3, 3, 2, 3};  // Table D-1
  w.put(0, NUM_CLOCK_TS[pic_struct % 16]);
  return sei_message(1, w.finish());
}

struct pps_shape {
  int id = 0;
  int sps_id = 0;
  bool bottom_field_pic_order_in_frame_present = false;
  int num_slice_groups = 1;
  int slice_group_map_type = 0;  // with more than one group
  uint32_t map_units = 99;        // of map type 6: the SPS's PicSizeInMapUnits
  uint32_t num_ref_idx_default[2] = {1, 1};  // num_ref_idx_l0/l1_default_active_minus1 + 1
  bool weighted_pred = false;
  int weighted_bipred_idc = 0;
  int32_t pic_init_qp_minus26 = 0;
  int32_t pic_init_qs_minus26 = 0;
  int32_t chroma_qp_index_offset = 0;
  bool redundant_pic_cnt_present = false;
};

inline std::vector<uint8_t> pps_rbsp(const pps_shape& p) {
  bit_writer w;
  w.ue(static_cast<uint32_t>(p.id));
  w.ue(static_cast<uint32_t>(p.sps_id));
  w.flag(false);  // CAVLC
  w.flag(p.bottom_field_pic_order_in_frame_present);
  const auto groups = static_cast<uint32_t>(p.num_slice_groups);
  w.ue(groups - 1);
  if (groups > 1) {
    w.ue(static_cast<uint32_t>(p.slice_group_map_type));
    if (p.slice_group_map_type == 0) {
      for (uint32_t g = 0; g < groups; g++) w.ue(g + 1);  // run_length_minus1
    } else if (p.slice_group_map_type == 2) {
      for (uint32_t g = 0; g + 1 < groups; g++) {
        w.ue(g);       // top_left
        w.ue(g + 12);  // bottom_right
      }
    } else if (p.slice_group_map_type >= 3 && p.slice_group_map_type <= 5) {
      w.flag(true);  // slice_group_change_direction_flag
      w.ue(4);       // slice_group_change_rate_minus1
    } else if (p.slice_group_map_type == 6) {
      const uint32_t map_units = p.map_units;
      int bits = 0;
      while ((1u << bits) < groups) bits++;
      w.ue(map_units - 1);
      for (uint32_t u = 0; u < map_units; u++) w.put(u % groups, bits);  // slice_group_id
    }
  }
  w.ue(p.num_ref_idx_default[0] - 1);
  w.ue(p.num_ref_idx_default[1] - 1);
  w.flag(p.weighted_pred);
  w.put(static_cast<uint32_t>(p.weighted_bipred_idc), 2);
  w.se(p.pic_init_qp_minus26);
  w.se(p.pic_init_qs_minus26);
  w.se(p.chroma_qp_index_offset);
  w.flag(true);
  w.flag(false);
  w.flag(p.redundant_pic_cnt_present);
  return w.finish();
}

inline unit_bytes_t pps_unit(const pps_shape& p) { return nal_unit(0x68, pps_rbsp(p), true); }

// A memory_management_control_operation and its operands: difference_of_
// pic_nums_minus1 (1, 3), long_term_pic_num (2), long_term_frame_idx (3, 6)
// or max_long_term_frame_idx_plus1 (4).
struct mmco {
  uint32_t operation = 0;
  uint32_t operands[2] = {0, 0};
};

struct slice_shape {
  bool idr = false;
  int nal_ref_idc = 2;
  uint32_t first_mb = 0;
  int slice_type = 5;  // P (5 to 9: all slices of the picture of this type)
  int pps_id = 0;
  int colour_plane_id = -1;  // written when not -1
  uint32_t frame_num = 0;
  int field = 0;  // 0 frame, 1 top field, 2 bottom field (with frame_mbs_only 0)
  uint32_t idr_pic_id = 0;
  uint32_t poc_lsb = 0;  // with poc_type 0
  int32_t delta_poc_bottom = 0;  // with poc_type 0 and bottom_field_pic_order_in_frame_present, in frames
  int32_t delta_poc[2] = {0, 0};  // with poc_type 1; [1] as delta_poc_bottom
  int redundant_pic_cnt = -1;  // written when not -1
  // num_ref_idx_active_override_flag is set when [0] is not -1; [1] is
  // written for B slices.
  int num_ref_idx_active_minus1[2] = {-1, -1};
  // ref_pic_list_modification of list 0 and list 1 (B): the ue codes
  // (modification_of_pic_nums_idc, its operand, ..., 3) as written; the
  // flag is set when not empty.
  std::vector<uint32_t> list_modification[2] = {};
  // pred_weight_table, written when the PPS asks for one: for each active
  // reference the flags set and these values.
  uint32_t luma_log2_weight_denom = 5;
  uint32_t chroma_log2_weight_denom = 3;
  int32_t luma_weight = 33;
  int32_t luma_offset = -2;
  int32_t chroma_weight = 7;
  int32_t chroma_offset = 4;
  // dec_ref_pic_marking of a non-IDR reference picture: adaptive marking
  // with these operations (the final 0 added) when not empty.
  std::vector<mmco> mmcos = {};
  bool long_term_reference = false;  // an IDR picture's long_term_reference_flag
  bool no_output_of_prior_pics = false;  // an IDR picture's no_output_of_prior_pics_flag

  // What the parameter sets say that the header's layout follows.
  bool frame_mbs_only = true;
  int log2_max_frame_num = 4;
  int poc_type = 0;
  int log2_max_poc_lsb = 6;
  bool delta_pic_order_always_zero = false;
  bool bottom_field_pic_order_in_frame_present = false;
  uint32_t num_ref_idx_default[2] = {1, 1};
  bool weighted_pred = false;
  int weighted_bipred_idc = 0;
  bool chroma_weights = true;  // ChromaArrayType != 0
};

// s with the layout the parameter sets give.
inline slice_shape following(slice_shape s, const sps_shape& sps, const pps_shape& pps) {
  s.frame_mbs_only = sps.frame_mbs_only;
  s.log2_max_frame_num = sps.log2_max_frame_num;
  s.poc_type = sps.poc_type;
  s.log2_max_poc_lsb = sps.log2_max_poc_lsb;
  s.delta_pic_order_always_zero = sps.delta_pic_order_always_zero;
  s.chroma_weights = !sps.separate_colour_plane && (!has_chroma_format(sps.profile_idc) || sps.chroma_format_idc != 0);
  s.bottom_field_pic_order_in_frame_present = pps.bottom_field_pic_order_in_frame_present;
  s.num_ref_idx_default[0] = pps.num_ref_idx_default[0];
  s.num_ref_idx_default[1] = pps.num_ref_idx_default[1];
  s.weighted_pred = pps.weighted_pred;
  s.weighted_bipred_idc = pps.weighted_bipred_idc;
  return s;
}

inline void put_weights(bit_writer* w, const slice_shape& s, uint32_t references) {
  for (uint32_t i = 0; i < references; i++) {
    w->flag(true);
    w->se(s.luma_weight);
    w->se(s.luma_offset);
    if (s.chroma_weights) {
      w->flag(true);
      for (int c = 0; c < 2; c++) {
        w->se(s.chroma_weight);
        w->se(s.chroma_offset);
      }
    }
  }
}

inline std::vector<uint8_t> slice_rbsp(const slice_shape& s) {
  bit_writer w;
  w.ue(s.first_mb);
  w.ue(static_cast<uint32_t>(s.slice_type));
  w.ue(static_cast<uint32_t>(s.pps_id));
  if (s.colour_plane_id >= 0) w.put(static_cast<uint32_t>(s.colour_plane_id), 2);
  w.put(s.frame_num, s.log2_max_frame_num);
  if (!s.frame_mbs_only) {
    w.flag(s.field != 0);
    if (s.field != 0) w.flag(s.field == 2);
  }
  if (s.idr) w.ue(s.idr_pic_id);
  const bool both_fields = s.bottom_field_pic_order_in_frame_present && s.field == 0;
  if (s.poc_type == 0) {
    w.put(s.poc_lsb, s.log2_max_poc_lsb);
    if (both_fields) w.se(s.delta_poc_bottom);
  }
  if (s.poc_type == 1 && !s.delta_pic_order_always_zero) {
    w.se(s.delta_poc[0]);
    if (both_fields) w.se(s.delta_poc[1]);
  }
  if (s.redundant_pic_cnt >= 0) w.ue(static_cast<uint32_t>(s.redundant_pic_cnt));
  const int type = s.slice_type % 5;
  const bool b = type == 1;
  const bool p_or_sp = type == 0 || type == 3;
  uint32_t references[2] = {s.num_ref_idx_default[0], s.num_ref_idx_default[1]};
  if (b) w.flag(false);  // direct_spatial_mv_pred_flag
  if (p_or_sp || b) {
    const bool overridden = s.num_ref_idx_active_minus1[0] >= 0;
    w.flag(overridden);
    for (int list = 0; overridden && list < (b ? 2 : 1); list++) {
      references[list] = static_cast<uint32_t>(s.num_ref_idx_active_minus1[list]) + 1;
      w.ue(references[list] - 1);
    }
  }
  const int lists = b ? 2 : p_or_sp ? 1 : 0;
  for (int list = 0; list < lists; list++) {
    w.flag(!s.list_modification[list].empty());
    for (uint32_t code : s.list_modification[list]) w.ue(code);
  }
  if ((s.weighted_pred && p_or_sp) || (s.weighted_bipred_idc == 1 && b)) {
    w.ue(s.luma_log2_weight_denom);
    if (s.chroma_weights) w.ue(s.chroma_log2_weight_denom);
    put_weights(&w, s, references[0]);
    if (b) put_weights(&w, s, references[1]);
  }
  if (s.nal_ref_idc != 0) {
    if (s.idr) {
      w.flag(s.no_output_of_prior_pics);
      w.flag(s.long_term_reference);
    } else {
      w.flag(!s.mmcos.empty());
      for (const mmco& op : s.mmcos) {
        w.ue(op.operation);
        const uint32_t o = op.operation;
        const int operands = o == 3 ? 2 : o == 1 || o == 2 || o == 4 || o == 6 ? 1 : 0;
        for (int k = 0; k < operands; k++) w.ue(op.operands[k]);
      }
      if (!s.mmcos.empty()) w.ue(0);
    }
  }
  w.se(0);  // slice_qp_delta
  w.put(0xA5A5, 16);  // some slice data
  return w.finish();
}

inline uint8_t slice_header_byte(const slice_shape& s) {
  return static_cast<uint8_t>(s.nal_ref_idc << 5 | (s.idr ? 5 : 1));
}

inline unit_bytes_t slice_unit(const slice_shape& s) { return nal_unit(slice_header_byte(s), slice_rbsp(s)); }

}  // namespace annexb
