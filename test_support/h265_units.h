// Hand-made H.265 units for the tests: video, sequence and picture
// parameter sets, slice segment headers and SEI messages written bit by
// bit, with Exp-Golomb codes and emulation prevention, for shapes an
// encoder at hand makes seldom or never (reference picture sets predicted
// from others, long-term pictures, sub-layers, colour planes, dependent
// segments, scaling lists, PCM). Each is written as an RBSP (*_rbsp) or as
// a unit with its start code and two header bytes (*_unit). The shapes
// write any value they are given, in range or not.
#pragma once

#include <cstdint>
#include <vector>

#include "rbsp_writer.h"

namespace annexb {

// A unit: a four-byte start code, the two header bytes (forbidden_zero_bit
// 0) and the RBSP with emulation prevention.
inline std::vector<uint8_t> h265_nal_unit(int type, int layer_id, int temporal_id, const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out = {0,
                              0,
                              0,
                              1,
                              static_cast<uint8_t>(type << 1 | layer_id >> 5),
                              static_cast<uint8_t>((layer_id & 31) << 3 | (temporal_id + 1))};
  const std::vector<uint8_t> payload = escape_rbsp(rbsp);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// profile_tier_level(1, max_sub_layers - 1), Main profile at level 3, with
// a sub-layer's profile and level present as sub_layer_profile_present and
// sub_layer_level_present say (missing ones are absent).
struct h265_profile_shape {
  int profile_idc = 1;
  int level_idc = 90;
  bool progressive_source = true;
  bool interlaced_source = false;
  std::vector<bool> sub_layer_profile_present = {};
  std::vector<bool> sub_layer_level_present = {};
};

inline void put_profile_tier_level(bit_writer* w, const h265_profile_shape& p, int max_sub_layers) {
  w->put(0, 2);    // general_profile_space
  w->flag(false);  // general_tier_flag
  w->put(static_cast<uint32_t>(p.profile_idc), 5);
  w->put(1u << (31 - p.profile_idc % 32), 32);  // general_profile_compatibility_flag
  w->flag(p.progressive_source);
  w->flag(p.interlaced_source);
  w->put(0, 2);
  w->put(0, 32);
  w->put(0, 12);
  w->put(static_cast<uint32_t>(p.level_idc), 8);
  auto present = [](const std::vector<bool>& v, int i) {
    return static_cast<size_t>(i) < v.size() && v[static_cast<size_t>(i)];
  };
  for (int i = 0; i + 1 < max_sub_layers; i++) {
    w->flag(present(p.sub_layer_profile_present, i));
    w->flag(present(p.sub_layer_level_present, i));
  }
  if (max_sub_layers > 1) w->put(0, 2 * (9 - max_sub_layers));
  for (int i = 0; i + 1 < max_sub_layers; i++) {
    if (present(p.sub_layer_profile_present, i)) {
      w->put(0x0160, 32);  // profile space, tier, profile 1, compatibility
      w->put(0x0000B000, 32);
      w->put(0xABCDEF, 24);
    }
    if (present(p.sub_layer_level_present, i)) w->put(60, 8);
  }
}

struct h265_vps_shape {
  int id = 0;
  int max_sub_layers = 1;
  // Layer sets past the first, with a layer_id_included_flag for each id
  // up to max_layer_id, in front of the timing info.
  uint32_t max_layer_id = 0;
  uint32_t num_layer_sets = 1;
  bool timing = false;  // vps_timing_info, with these
  uint32_t num_units_in_tick = 1;
  uint32_t time_scale = 25;
};

inline std::vector<uint8_t> h265_vps_rbsp(const h265_vps_shape& v) {
  bit_writer w;
  w.put(static_cast<uint32_t>(v.id), 4);
  w.put(3, 2);  // vps_base_layer_internal_flag, vps_base_layer_available_flag
  w.put(0, 6);  // vps_max_layers_minus1
  w.put(static_cast<uint32_t>(v.max_sub_layers - 1), 3);
  w.flag(true);  // vps_temporal_id_nesting_flag
  w.put(0xFFFF, 16);
  put_profile_tier_level(&w, {}, v.max_sub_layers);
  w.flag(false);  // vps_sub_layer_ordering_info_present_flag
  w.ue(4);        // vps_max_dec_pic_buffering_minus1
  w.ue(2);        // vps_max_num_reorder_pics
  w.ue(0);        // vps_max_latency_increase_plus1
  w.put(v.max_layer_id, 6);
  w.ue(v.num_layer_sets - 1);
  for (uint32_t i = 1; i < v.num_layer_sets; i++) {
    for (uint32_t j = 0; j <= v.max_layer_id; j++) w.flag(j % 2 == 0);  // layer_id_included_flag
  }
  w.flag(v.timing);
  if (v.timing) {
    w.put(v.num_units_in_tick, 32);
    w.put(v.time_scale, 32);
    w.flag(false);  // vps_poc_proportional_to_timing_flag
    w.ue(0);        // vps_num_hrd_parameters
  }
  w.flag(false);  // vps_extension_flag
  return w.finish();
}

// st_ref_pic_set() as coded: either the POC deltas themselves, or a
// prediction from another set.
struct st_rps_shape {
  // Coded whole: s0 below 0, nearest first, s1 above 0, nearest first,
  // written as the differences less one (any order is written as given);
  // used flags missing are 1.
  std::vector<int32_t> s0 = {};
  std::vector<int32_t> s1 = {};
  std::vector<bool> used_s0 = {};
  std::vector<bool> used_s1 = {};
  // Predicted (inter_ref_pic_set_prediction_flag) from RefRpsIdx, the set
  // delta_idx_minus1 + 1 before (delta_idx_minus1 is written in a slice
  // header only), moved by deltaRps: for each of the reference set's
  // pictures and one more, used_by_curr_pic_flag (as many as that), and
  // use_delta_flag where that is 0 (missing ones are 1).
  bool predicted = false;
  uint32_t delta_idx_minus1 = 0;
  int32_t delta_rps = -1;
  std::vector<bool> used = {};
  std::vector<bool> use_delta = {};
};

inline void put_st_rps(bit_writer* w, const st_rps_shape& s, int idx, int count) {
  if (idx != 0) w->flag(s.predicted);
  if (s.predicted) {
    if (idx == count) w->ue(s.delta_idx_minus1);
    w->flag(s.delta_rps < 0);
    w->ue(static_cast<uint32_t>((s.delta_rps < 0 ? -s.delta_rps : s.delta_rps) - 1));
    for (size_t j = 0; j < s.used.size(); j++) {
      w->flag(s.used[j]);
      if (!s.used[j]) w->flag(j >= s.use_delta.size() || s.use_delta[j]);
    }
    return;
  }
  w->ue(static_cast<uint32_t>(s.s0.size()));
  w->ue(static_cast<uint32_t>(s.s1.size()));
  int32_t previous = 0;
  for (size_t i = 0; i < s.s0.size(); i++) {
    w->ue(static_cast<uint32_t>(previous - s.s0[i] - 1));
    w->flag(i >= s.used_s0.size() || s.used_s0[i]);
    previous = s.s0[i];
  }
  previous = 0;
  for (size_t i = 0; i < s.s1.size(); i++) {
    w->ue(static_cast<uint32_t>(s.s1[i] - previous - 1));
    w->flag(i >= s.used_s1.size() || s.used_s1[i]);
    previous = s.s1[i];
  }
}

// One list of scaling_list_data(): a copy of an earlier matrix (pred) or
// coefficients coded as deltas, padded with zero deltas to the list's
// size.
struct scaling_list_shape {
  bool coded = false;  // scaling_list_pred_mode_flag
  uint32_t pred_matrix_id_delta = 0;
  int32_t dc_coef_minus8 = 8;  // for 16x16 and 32x32
  std::vector<int32_t> deltas = {};
};

// What the HRD parameters say of a sub-layer's picture rate:
// fixed_pic_rate_general_flag, fixed_pic_rate_within_cvs_flag (written
// without the first), elemental_duration_in_tc_minus1 (with either) or
// else low_delay_hrd_flag, which leaves out cpb_cnt_minus1 (one CPB).
struct h265_hrd_rate_shape {
  bool general = true;
  bool within_cvs = true;
  uint32_t elemental_duration_minus1 = 0;
  bool low_delay = false;
};

struct h265_sps_shape {
  int vps_id = 0;
  int max_sub_layers = 1;
  h265_profile_shape profile = {};
  uint32_t id = 0;
  uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  uint32_t width = 320;
  uint32_t height = 240;
  std::vector<uint32_t> conf_win = {};    // written when not empty: left, right, top, bottom
  uint32_t bit_depth_minus8[2] = {0, 0};  // luma, chroma
  int log2_max_poc_lsb = 8;
  // The sub-layer ordering: for each sub-layer when there are as many
  // entries as sub-layers, else for the highest alone (flag 0).
  std::vector<uint32_t> max_dec_pic_buffering_minus1 = {4};
  std::vector<uint32_t> max_num_reorder_pics = {2};
  uint32_t max_latency_increase_plus1 = 0;
  uint32_t log2_min_cb_minus3 = 0;             // 8
  uint32_t log2_diff_max_min_cb = 2;           // 32
  uint32_t log2_min_tb_minus2 = 0;             // 4
  uint32_t log2_diff_max_min_tb = 3;           // 32
  uint32_t max_transform_hierarchy_depth = 1;  // inter and intra
  // Scaling lists: enabled and, when lists is not empty, coded (20 of them,
  // missing ones copies of the default).
  bool scaling_list_enabled = false;
  std::vector<scaling_list_shape> scaling_lists = {};
  bool pcm = false;
  uint32_t pcm_bit_depth_minus1[2] = {7, 7};
  uint32_t log2_min_pcm_minus3 = 0;
  uint32_t log2_diff_max_min_pcm = 1;
  std::vector<st_rps_shape> st_rps = {};
  bool long_term_ref_pics_present = false;
  std::vector<uint32_t> lt_poc_lsb = {};
  std::vector<bool> lt_used = {};  // missing ones are 1
  bool temporal_mvp = true;
  bool strong_intra_smoothing = true;
  // A VUI with these fields, when vui is set: then the bitstream
  // restriction, which the reader does not read.
  bool vui = false;
  int aspect_ratio_idc = -1;              // written when not -1; 255 writes a SAR of 4:3
  bool video_signal = false;              // with colour description
  std::vector<uint32_t> chroma_loc = {};  // written when not empty: top, bottom
  bool field_seq = false;
  bool frame_field_info_present = false;
  bool default_display_window = false;
  // vui_timing_info, with timing or timing_with_hrd: the tick, and
  // vui_num_ticks_poc_diff_one_minus1 when num_ticks_poc_diff_one is not 0;
  // with timing_with_hrd, HRD parameters of the buffers present.
  bool timing = false;
  bool timing_with_hrd = false;
  uint32_t num_units_in_tick = 1001;
  uint32_t time_scale = 60000;
  uint32_t num_ticks_poc_diff_one = 0;
  bool nal_hrd = true;
  bool vcl_hrd = true;
  // The HRD's CPBs in each sub-layer (cpb_cnt_minus1 + 1, at most 32),
  // their bit rates rising by bit_rate_step from one to the next (E.3.3
  // has them increase: 0 writes them all alike), with sub-picture
  // parameters or without; and each sub-layer's picture rate (missing ones
  // fixed, of one tick).
  uint32_t cpb_count = 2;
  bool sub_pic_hrd = true;
  uint32_t bit_rate_step = 0;
  std::vector<h265_hrd_rate_shape> hrd_rates = {};
  // Bytes of sps_extension_data_flag (0xA5 each, under sps_extension_4bits
  // 1) after the extension flags, when not 0: a set as long as wanted.
  size_t extension_bytes = 0;
};

inline std::vector<uint8_t> h265_sps_rbsp(const h265_sps_shape& s) {
  bit_writer w;
  w.put(static_cast<uint32_t>(s.vps_id), 4);
  w.put(static_cast<uint32_t>(s.max_sub_layers - 1), 3);
  w.flag(true);  // sps_temporal_id_nesting_flag
  put_profile_tier_level(&w, s.profile, s.max_sub_layers);
  w.ue(s.id);
  w.ue(s.chroma_format_idc);
  if (s.chroma_format_idc == 3) w.flag(s.separate_colour_plane);
  w.ue(s.width);
  w.ue(s.height);
  w.flag(!s.conf_win.empty());
  for (uint32_t offset : s.conf_win) w.ue(offset);
  w.ue(s.bit_depth_minus8[0]);
  w.ue(s.bit_depth_minus8[1]);
  w.ue(static_cast<uint32_t>(s.log2_max_poc_lsb - 4));
  const bool all_sub_layers = s.max_dec_pic_buffering_minus1.size() == static_cast<size_t>(s.max_sub_layers);
  w.flag(all_sub_layers);
  for (size_t i = 0; i < s.max_dec_pic_buffering_minus1.size(); i++) {
    w.ue(s.max_dec_pic_buffering_minus1[i]);
    w.ue(s.max_num_reorder_pics[i]);
    w.ue(s.max_latency_increase_plus1);
  }
  w.ue(s.log2_min_cb_minus3);
  w.ue(s.log2_diff_max_min_cb);
  w.ue(s.log2_min_tb_minus2);
  w.ue(s.log2_diff_max_min_tb);
  w.ue(s.max_transform_hierarchy_depth);
  w.ue(s.max_transform_hierarchy_depth);
  w.flag(s.scaling_list_enabled);
  if (s.scaling_list_enabled) {
    w.flag(!s.scaling_lists.empty());
    for (size_t list = 0, size_id = 0; !s.scaling_lists.empty() && size_id < 4; size_id++) {
      for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1, list++) {
        const scaling_list_shape l = list < s.scaling_lists.size() ? s.scaling_lists[list] : scaling_list_shape{};
        w.flag(l.coded);
        if (!l.coded) {
          w.ue(l.pred_matrix_id_delta);
          continue;
        }
        if (size_id > 1) w.se(l.dc_coef_minus8);
        const size_t coefficients = size_id == 0 ? 16 : 64;
        for (size_t i = 0; i < coefficients; i++) w.se(i < l.deltas.size() ? l.deltas[i] : 0);
      }
    }
  }
  w.flag(false);  // amp_enabled_flag
  w.flag(true);   // sample_adaptive_offset_enabled_flag
  w.flag(s.pcm);
  if (s.pcm) {
    w.put(s.pcm_bit_depth_minus1[0], 4);
    w.put(s.pcm_bit_depth_minus1[1], 4);
    w.ue(s.log2_min_pcm_minus3);
    w.ue(s.log2_diff_max_min_pcm);
    w.flag(true);  // pcm_loop_filter_disabled_flag
  }
  w.ue(static_cast<uint32_t>(s.st_rps.size()));
  for (size_t i = 0; i < s.st_rps.size(); i++)
    put_st_rps(&w, s.st_rps[i], static_cast<int>(i), static_cast<int>(s.st_rps.size()));
  w.flag(s.long_term_ref_pics_present);
  if (s.long_term_ref_pics_present) {
    w.ue(static_cast<uint32_t>(s.lt_poc_lsb.size()));
    for (size_t i = 0; i < s.lt_poc_lsb.size(); i++) {
      w.put(s.lt_poc_lsb[i], s.log2_max_poc_lsb);
      w.flag(i >= s.lt_used.size() || s.lt_used[i]);
    }
  }
  w.flag(s.temporal_mvp);
  w.flag(s.strong_intra_smoothing);
  w.flag(s.vui);
  if (s.vui) {
    w.flag(s.aspect_ratio_idc >= 0);
    if (s.aspect_ratio_idc >= 0) {
      w.put(static_cast<uint32_t>(s.aspect_ratio_idc), 8);
      if (s.aspect_ratio_idc == 255) {
        w.put(4, 16);
        w.put(3, 16);
      }
    }
    w.flag(true);  // overscan_info_present_flag
    w.flag(false);
    w.flag(s.video_signal);
    if (s.video_signal) {
      w.put(5, 3);    // video_format
      w.flag(false);  // video_full_range_flag
      w.flag(true);   // colour_description_present_flag
      w.put(0x010101, 24);
    }
    w.flag(!s.chroma_loc.empty());
    for (uint32_t loc : s.chroma_loc) w.ue(loc);
    w.flag(false);  // neutral_chroma_indication_flag
    w.flag(s.field_seq);
    w.flag(s.frame_field_info_present);
    w.flag(s.default_display_window);
    if (s.default_display_window) {
      for (uint32_t offset : {8u, 8u, 0u, 4u}) w.ue(offset);
    }
    w.flag(s.timing || s.timing_with_hrd);
    if (s.timing || s.timing_with_hrd) {
      w.put(s.num_units_in_tick, 32);
      w.put(s.time_scale, 32);
      w.flag(s.num_ticks_poc_diff_one != 0);  // vui_poc_proportional_to_timing_flag
      if (s.num_ticks_poc_diff_one != 0) w.ue(s.num_ticks_poc_diff_one - 1);
      w.flag(s.timing_with_hrd);  // vui_hrd_parameters_present_flag
    }
    if (s.timing_with_hrd) {
      // hrd_parameters(1, max_sub_layers - 1)
      w.flag(s.nal_hrd);
      w.flag(s.vcl_hrd);
      if (s.nal_hrd || s.vcl_hrd) w.flag(s.sub_pic_hrd);  // sub_pic_hrd_params_present_flag
      if ((s.nal_hrd || s.vcl_hrd) && s.sub_pic_hrd) {
        w.put(0x55, 8);  // tick_divisor_minus2
        w.put(0x17, 5);  // du_cpb_removal_delay_increment_length_minus1
        w.flag(true);    // sub_pic_cpb_params_in_pic_timing_sei_flag
        w.put(0x0C, 5);  // dpb_output_delay_du_length_minus1
      }
      if (s.nal_hrd || s.vcl_hrd) {
        w.put(0x4, 4);                     // bit_rate_scale
        w.put(0x6, 4);                     // cpb_size_scale
        if (s.sub_pic_hrd) w.put(0x3, 4);  // cpb_size_du_scale
        w.put(23, 5);                      // initial_cpb_removal_delay_length_minus1
        w.put(23, 5);                      // au_cpb_removal_delay_length_minus1
        w.put(23, 5);                      // dpb_output_delay_length_minus1
      }
      for (size_t i = 0; i < static_cast<size_t>(s.max_sub_layers); i++) {
        const h265_hrd_rate_shape rate = i < s.hrd_rates.size() ? s.hrd_rates[i] : h265_hrd_rate_shape{};
        w.flag(rate.general);
        if (!rate.general) w.flag(rate.within_cvs);
        const bool fixed = rate.general || rate.within_cvs;
        if (fixed) {
          w.ue(rate.elemental_duration_minus1);
        } else {
          w.flag(rate.low_delay);
        }
        const bool low_delay = !fixed && rate.low_delay;
        if (!low_delay) w.ue(s.cpb_count - 1);  // cpb_cnt_minus1
        const uint32_t cpbs = low_delay ? 1 : s.cpb_count;
        for (bool buffer : {s.nal_hrd, s.vcl_hrd}) {
          for (uint32_t k = 0; buffer && k < cpbs; k++) {
            w.ue(1000 + k * s.bit_rate_step);  // bit_rate_value_minus1
            w.ue(2000);                        // cpb_size_value_minus1
            if (s.sub_pic_hrd) {
              w.ue(300);                        // cpb_size_du_value_minus1
              w.ue(900 + k * s.bit_rate_step);  // bit_rate_du_value_minus1
            }
            w.flag(false);  // cbr_flag
          }
        }
      }
    }
    w.flag(false);  // bitstream_restriction_flag
  }
  w.flag(s.extension_bytes > 0);  // sps_extension_present_flag
  if (s.extension_bytes > 0) {
    w.put(0, 4);  // the range, multilayer, 3D and SCC extension flags
    w.put(1, 4);  // sps_extension_4bits
    for (size_t i = 0; i < s.extension_bytes; i++) w.put(0xA5, 8);
  }
  return w.finish();
}

inline std::vector<uint8_t> h265_sps_unit(const h265_sps_shape& s) { return h265_nal_unit(33, 0, 0, h265_sps_rbsp(s)); }

// A long SPS that is legal (ffmpeg's header trace reads it whole): 7
// sub-layers, each with its level, and a VUI with HRD parameters for 32
// CPBs of a NAL and a VCL buffer. As a unit it is 3,147 bytes; it goes with
// a VPS of 7 sub-layers.
inline h265_sps_shape h265_long_hrd_sps() {
  return {.max_sub_layers = 7,
          .profile = {.sub_layer_level_present = {true, true, true, true, true, true}},
          .max_dec_pic_buffering_minus1 = {0, 1, 2, 3, 4, 4, 4},
          .max_num_reorder_pics = {0, 0, 1, 1, 2, 2, 2},
          .vui = true,
          .aspect_ratio_idc = 255,
          .default_display_window = true,
          .timing_with_hrd = true,
          .cpb_count = 32,
          .sub_pic_hrd = false,
          .bit_rate_step = 7875};
}

struct h265_pps_shape {
  uint32_t id = 0;
  uint32_t sps_id = 0;
  bool dependent_slice_segments_enabled = false;
  bool output_flag_present = false;
  uint32_t num_extra_slice_header_bits = 0;
};

inline std::vector<uint8_t> h265_pps_rbsp(const h265_pps_shape& p) {
  bit_writer w;
  w.ue(p.id);
  w.ue(p.sps_id);
  w.flag(p.dependent_slice_segments_enabled);
  w.flag(p.output_flag_present);
  w.put(p.num_extra_slice_header_bits, 3);
  // The rest as a plain encoder writes it, for the readers that read on.
  w.flag(true);   // sign_data_hiding_enabled_flag
  w.flag(false);  // cabac_init_present_flag
  w.ue(0);        // num_ref_idx_l0_default_active_minus1
  w.ue(0);        // num_ref_idx_l1_default_active_minus1
  w.se(0);        // init_qp_minus26
  w.flag(false);  // constrained_intra_pred_flag
  w.flag(false);  // transform_skip_enabled_flag
  w.flag(true);   // cu_qp_delta_enabled_flag
  w.ue(1);        // diff_cu_qp_delta_depth
  w.se(0);        // pps_cb_qp_offset
  w.se(0);        // pps_cr_qp_offset
  w.put(0, 6);    // slice chroma QP offsets, weighted prediction, transquant bypass, tiles, WPP
  w.flag(true);   // pps_loop_filter_across_slices_enabled_flag
  w.flag(false);  // deblocking_filter_control_present_flag
  w.flag(false);  // pps_scaling_list_data_present_flag
  w.flag(false);  // lists_modification_present_flag
  w.ue(0);        // log2_parallel_merge_level_minus2
  w.flag(false);  // slice_segment_header_extension_present_flag
  w.flag(false);  // pps_extension_present_flag
  return w.finish();
}

inline std::vector<uint8_t> h265_pps_unit(const h265_pps_shape& p) { return h265_nal_unit(34, 0, 0, h265_pps_rbsp(p)); }

// A long-term entry of a slice header: one of the SPS's (lt_idx_sps) or
// one of its own (poc_lsb_lt, used_by_curr_pic_lt_flag).
struct lt_entry_shape {
  uint32_t lt_idx_sps = 0;
  uint32_t poc_lsb = 0;
  bool used = true;
  bool msb_present = false;
  uint32_t delta_poc_msb_cycle = 0;
};

struct h265_slice_shape {
  int nal_type = 1;  // TRAIL_R
  int temporal_id = 0;
  bool first_slice_segment_in_pic = true;
  bool no_output_of_prior_pics = false;
  uint32_t pps_id = 0;
  bool dependent = false;
  uint64_t address = 0;
  uint32_t slice_type = 1;  // P
  bool pic_output = true;
  uint32_t colour_plane_id = 0;
  uint32_t poc_lsb = 0;
  // The short-term set: the SPS's of st_rps_idx when from_sps, else the
  // header's own.
  bool from_sps = false;
  uint32_t st_rps_idx = 0;
  st_rps_shape st_rps = {};
  // The long-term entries: the first num_long_term_sps of the SPS's.
  uint32_t num_long_term_sps = 0;
  std::vector<lt_entry_shape> long_term = {};
  bool temporal_mvp = true;

  // What the parameter sets say that the header's layout follows.
  bool dependent_slice_segments_enabled = false;
  bool output_flag_present = false;
  uint32_t num_extra_slice_header_bits = 0;
  bool separate_colour_plane = false;
  int log2_max_poc_lsb = 8;
  int address_bits = 7;  // Ceil(Log2(PicSizeInCtbsY)): 80 CTBs of 32
  int num_st_rps = 0;
  bool long_term_ref_pics_present = false;
  int num_lt_sps = 0;
  bool sps_temporal_mvp = true;
};

// s with the layout the parameter sets give.
inline h265_slice_shape following(h265_slice_shape s, const h265_sps_shape& sps, const h265_pps_shape& pps) {
  s.dependent_slice_segments_enabled = pps.dependent_slice_segments_enabled;
  s.output_flag_present = pps.output_flag_present;
  s.num_extra_slice_header_bits = pps.num_extra_slice_header_bits;
  s.separate_colour_plane = sps.chroma_format_idc == 3 && sps.separate_colour_plane;
  s.log2_max_poc_lsb = sps.log2_max_poc_lsb;
  const uint64_t ctb = uint64_t{1} << (sps.log2_min_cb_minus3 + 3 + sps.log2_diff_max_min_cb);
  const uint64_t ctbs = (sps.width + ctb - 1) / ctb * ((sps.height + ctb - 1) / ctb);
  s.address_bits = 0;
  while ((uint64_t{1} << s.address_bits) < ctbs) s.address_bits++;
  s.num_st_rps = static_cast<int>(sps.st_rps.size());
  s.long_term_ref_pics_present = sps.long_term_ref_pics_present;
  s.num_lt_sps = static_cast<int>(sps.lt_poc_lsb.size());
  s.sps_temporal_mvp = sps.temporal_mvp;
  return s;
}

inline int bits_for(int count) {
  int bits = 0;
  while ((1 << bits) < count) bits++;
  return bits;
}

inline std::vector<uint8_t> h265_slice_rbsp(const h265_slice_shape& s) {
  bit_writer w;
  w.flag(s.first_slice_segment_in_pic);
  if (s.nal_type >= 16 && s.nal_type <= 23) w.flag(s.no_output_of_prior_pics);
  w.ue(s.pps_id);
  if (!s.first_slice_segment_in_pic) {
    if (s.dependent_slice_segments_enabled) w.flag(s.dependent);
    if (s.address_bits > 32) w.put(static_cast<uint32_t>(s.address >> 32), s.address_bits - 32);
    w.put(static_cast<uint32_t>(s.address), s.address_bits > 32 ? 32 : s.address_bits);
  }
  if (!s.dependent) {
    w.put(0, static_cast<int>(s.num_extra_slice_header_bits));
    w.ue(s.slice_type);
    if (s.output_flag_present) w.flag(s.pic_output);
    if (s.separate_colour_plane) w.put(s.colour_plane_id, 2);
    if (s.nal_type != 19 && s.nal_type != 20) {
      w.put(s.poc_lsb, s.log2_max_poc_lsb);
      w.flag(s.from_sps);
      if (!s.from_sps) {
        put_st_rps(&w, s.st_rps, s.num_st_rps, s.num_st_rps);
      } else if (s.num_st_rps > 1) {
        w.put(s.st_rps_idx, bits_for(s.num_st_rps));
      }
      if (s.long_term_ref_pics_present) {
        if (s.num_lt_sps > 0) w.ue(s.num_long_term_sps);
        w.ue(static_cast<uint32_t>(s.long_term.size() - s.num_long_term_sps));
        for (size_t i = 0; i < s.long_term.size(); i++) {
          const lt_entry_shape& lt = s.long_term[i];
          if (i < s.num_long_term_sps) {
            if (s.num_lt_sps > 1) w.put(lt.lt_idx_sps, bits_for(s.num_lt_sps));
          } else {
            w.put(lt.poc_lsb, s.log2_max_poc_lsb);
            w.flag(lt.used);
          }
          w.flag(lt.msb_present);
          if (lt.msb_present) w.ue(lt.delta_poc_msb_cycle);
        }
      }
      if (s.sps_temporal_mvp) w.flag(s.temporal_mvp);
    }
    w.flag(true);   // slice_sao_luma_flag
    w.flag(false);  // slice_sao_chroma_flag
  }
  w.put(0xA5A5, 16);  // some more of the header, and slice data
  return w.finish();
}

inline std::vector<uint8_t> h265_slice_unit(const h265_slice_shape& s) {
  return h265_nal_unit(s.nal_type, 0, s.temporal_id, h265_slice_rbsp(s));
}

// A picture timing message with frame_field_info: pic_struct,
// source_scan_type 1 and duplicate_flag 0, then the payload's stop bit.
inline std::vector<uint8_t> h265_pic_timing(uint32_t pic_struct) {
  bit_writer w;
  w.put(pic_struct, 4);
  w.put(1, 2);
  w.flag(false);
  return sei_message(1, w.finish());
}

inline std::vector<uint8_t> h265_recovery_point(int32_t recovery_poc_cnt, bool exact_match, bool broken_link) {
  bit_writer w;
  w.se(recovery_poc_cnt);
  w.flag(exact_match);
  w.flag(broken_link);
  return sei_message(6, w.finish());
}

// A prefix SEI RBSP of the messages given, with its stop bit.
inline std::vector<uint8_t> h265_sei_rbsp(const std::vector<std::vector<uint8_t>>& messages) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& m : messages) out.insert(out.end(), m.begin(), m.end());
  out.push_back(0x80);
  return out;
}

}  // namespace annexb
