#include "h265_syntax.h"

#include "syntax_reader.h"

namespace annexb {

bool read_h265_nal_header(const uint8_t* unit, size_t len, h265_nal_header* header) {
  if (len < 2 || (unit[0] & 0x80) != 0 || (unit[1] & 7) == 0) return false;
  header->type = unit[0] >> 1 & 0x3F;
  header->layer_id = (unit[0] & 1) << 5 | unit[1] >> 3;
  header->temporal_id = (unit[1] & 7) - 1;
  return true;
}

namespace {

// Ceil(Log2(n)) for n >= 1: the bits of a u(v) index below n.
int ceil_log2(uint64_t n) {
  int bits = 0;
  while ((uint64_t{1} << bits) < n) bits++;
  return bits;
}

// A ue(v) value of 0 to max, max small and not below 0.
int up_to(syntax_reader* r, int max) { return static_cast<int>(ue_to(r, static_cast<uint32_t>(max))); }

// A u(v) index of ceil_log2(count) bits, below count.
uint32_t index_below(syntax_reader* r, uint32_t count) {
  const uint32_t value = bits(r, ceil_log2(count));
  if (value < count) return value;
  if (!r->bits.overrun) r->out_of_range = true;
  return 0;
}

// profile_tier_level's general profile and level.
struct general_profile {
  int profile_space;
  bool tier;
  int profile_idc;
  bool progressive_source;
  bool interlaced_source;
  int level_idc;
};

// profile_tier_level(1, max_sub_layers - 1): the general profile and level,
// the sub-layers' read past. Each profile present is 88 bits, each level
// 8; the sub-layers' present flags are padded to 16 bits.
general_profile read_profile_tier_level(syntax_reader* r, int max_sub_layers) {
  general_profile general{};
  general.profile_space = static_cast<int>(bits(r, 2));
  general.tier = flag(r);
  general.profile_idc = static_cast<int>(bits(r, 5));
  bits(r, 32);  // general_profile_compatibility_flag[32]
  general.progressive_source = flag(r);
  general.interlaced_source = flag(r);
  bits(r, 2);   // general_non_packed_constraint_flag, general_frame_only_constraint_flag
  bits(r, 32);  // 43 bits of constraint flags and general_inbld_flag
  bits(r, 12);
  general.level_idc = static_cast<int>(bits(r, 8));
  bool profile_present[H265_MAX_SUB_LAYERS] = {};
  bool level_present[H265_MAX_SUB_LAYERS] = {};
  for (int i = 0; i + 1 < max_sub_layers; i++) {
    profile_present[i] = flag(r);
    level_present[i] = flag(r);
  }
  if (max_sub_layers > 1) bits(r, 2 * (9 - max_sub_layers));  // reserved_zero_2bits
  for (int i = 0; i + 1 < max_sub_layers; i++) {
    if (profile_present[i]) {
      bits(r, 32);
      bits(r, 32);
      bits(r, 24);
    }
    if (level_present[i]) bits(r, 8);  // sub_layer_level_idc
  }
  return general;
}

// scaling_list_data() (7.3.4), read past: for each size and matrix, a copy
// of another matrix or of the default, or coefficients coded as deltas.
void skip_scaling_list_data(syntax_reader* r) {
  for (int size_id = 0; size_id < 4 && !fails(*r); size_id++) {
    for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
      if (!flag(r)) {
        // scaling_list_pred_matrix_id_delta: back to matrix 0 at the most.
        ue_to(r, static_cast<uint32_t>(size_id == 3 ? matrix_id / 3 : matrix_id));
        continue;
      }
      const int coefficients = size_id == 0 ? 16 : 64;
      int next_coef = 8;
      if (size_id > 1) next_coef = se_in(r, -7, 247) + 8;  // scaling_list_dc_coef_minus8
      for (int i = 0; i < coefficients && !fails(*r); i++) {
        next_coef = (next_coef + se_in(r, -128, 127) + 256) % 256;  // scaling_list_delta_coef
        // ScalingList is above 0; a value read past the end is no fault.
        if (next_coef == 0 && !r->bits.overrun) r->out_of_range = true;
      }
    }
  }
}

// st_ref_pic_set(idx) (7.3.7) into *set, derived as 7.4.8 says. sets holds
// the SPS's sets before idx; count is num_short_term_ref_pic_sets, and idx
// equal to it means the set of a slice header. max_pics is
// sps_max_dec_pic_buffering_minus1 of the highest sub-layer, the most that
// a coded set may hold.
void read_st_rps(syntax_reader* r, int idx, int count, const h265_st_rps* sets, int max_pics, h265_st_rps* set) {
  *set = h265_st_rps{};
  const bool predicted = idx != 0 && flag(r);  // inter_ref_pic_set_prediction_flag
  if (!predicted) {
    const auto max = static_cast<uint32_t>(max_pics);
    set->num_negative = static_cast<int>(ue_to(r, max));
    set->num_positive = static_cast<int>(ue_to(r, max - static_cast<uint32_t>(set->num_negative)));
    int32_t poc = 0;
    for (int i = 0; i < set->num_negative && !fails(*r); i++) {
      poc -= static_cast<int32_t>(ue_to(r, 32767)) + 1;  // delta_poc_s0_minus1
      set->delta_poc_s0[i] = poc;
      set->used_s0[i] = flag(r);
    }
    poc = 0;
    for (int i = 0; i < set->num_positive && !fails(*r); i++) {
      poc += static_cast<int32_t>(ue_to(r, 32767)) + 1;  // delta_poc_s1_minus1
      set->delta_poc_s1[i] = poc;
      set->used_s1[i] = flag(r);
    }
    return;
  }
  // Predicted from RefRpsIdx, an earlier set: the header's from any of the
  // SPS's, the SPS's from the one before.
  int ref_idx = idx - 1;
  if (idx == count) ref_idx = idx - 1 - static_cast<int>(ue_to(r, static_cast<uint32_t>(idx - 1)));  // delta_idx_minus1
  const bool negative = flag(r);                                                                     // delta_rps_sign
  const int32_t magnitude = static_cast<int32_t>(ue_to(r, 32767)) + 1;  // abs_delta_rps_minus1 + 1
  const int32_t delta_rps = negative ? -magnitude : magnitude;
  const h265_st_rps& ref = sets[ref_idx];
  // For each picture of the reference set, s0 first, and then for the
  // reference picture itself (delta 0): whether the new set takes it.
  const int ref_pics = ref.num_negative + ref.num_positive;
  bool used[H265_MAX_DPB + 1] = {};
  bool use_delta[H265_MAX_DPB + 1] = {};
  for (int j = 0; j <= ref_pics; j++) {
    used[j] = flag(r);                  // used_by_curr_pic_flag
    use_delta[j] = used[j] || flag(r);  // use_delta_flag, 1 when not coded
  }
  if (fails(*r)) return;
  // The derivation's order keeps s0 falling and s1 rising. A set past the
  // DPB is refused before it is stored.
  int n = 0;
  auto add_s0 = [&](int32_t delta, int j) {
    if (n == H265_MAX_DPB) {
      r->out_of_range = true;
      return;
    }
    set->delta_poc_s0[n] = delta;
    set->used_s0[n++] = used[j];
  };
  for (int j = ref.num_positive - 1; j >= 0; j--) {
    const int32_t d = ref.delta_poc_s1[j] + delta_rps;
    if (d < 0 && use_delta[ref.num_negative + j]) add_s0(d, ref.num_negative + j);
  }
  if (delta_rps < 0 && use_delta[ref_pics]) add_s0(delta_rps, ref_pics);
  for (int j = 0; j < ref.num_negative; j++) {
    const int32_t d = ref.delta_poc_s0[j] + delta_rps;
    if (d < 0 && use_delta[j]) add_s0(d, j);
  }
  set->num_negative = n;
  auto add_s1 = [&](int32_t delta, int j) {
    if (n == H265_MAX_DPB) {
      r->out_of_range = true;
      return;
    }
    set->delta_poc_s1[n - set->num_negative] = delta;
    set->used_s1[n++ - set->num_negative] = used[j];
  };
  for (int j = ref.num_negative - 1; j >= 0; j--) {
    const int32_t d = ref.delta_poc_s0[j] + delta_rps;
    if (d > 0 && use_delta[j]) add_s1(d, j);
  }
  if (delta_rps > 0 && use_delta[ref_pics]) add_s1(delta_rps, ref_pics);
  for (int j = 0; j < ref.num_positive; j++) {
    const int32_t d = ref.delta_poc_s1[j] + delta_rps;
    if (d > 0 && use_delta[ref.num_negative + j]) add_s1(d, ref.num_negative + j);
  }
  set->num_positive = n - set->num_negative;
}

// The VUI (E.2.1) as far as frame_field_info_present_flag, which the SPS
// needs read.
void read_vui_to_field_info(syntax_reader* r, h265_sps* sps) {
  if (flag(r)) {                         // aspect_ratio_info_present_flag
    if (bits(r, 8) == 255) bits(r, 32);  // EXTENDED_SAR: sar_width, sar_height
  }
  if (flag(r)) flag(r);        // overscan_info_present_flag, overscan_appropriate_flag
  if (flag(r)) {               // video_signal_type_present_flag
    bits(r, 4);                // video_format, video_full_range_flag
    if (flag(r)) bits(r, 24);  // colour_primaries, transfer_characteristics, matrix_coeffs
  }
  if (flag(r)) {  // chroma_loc_info_present_flag
    ue_to(r, 5);  // chroma_sample_loc_type_top_field
    ue_to(r, 5);  // chroma_sample_loc_type_bottom_field
  }
  flag(r);  // neutral_chroma_indication_flag
  sps->field_seq = flag(r);
  sps->frame_field_info_present = flag(r);
}

// sub_layer_hrd_parameters() (E.2.3) of cpb_count CPBs, read past.
void skip_sub_layer_hrd_parameters(syntax_reader* r, uint32_t cpb_count, bool sub_pic_hrd_params) {
  for (uint32_t i = 0; i < cpb_count && !fails(*r); i++) {
    skip_ue(r);  // bit_rate_value_minus1
    skip_ue(r);  // cpb_size_value_minus1
    if (sub_pic_hrd_params) {
      skip_ue(r);  // cpb_size_du_value_minus1
      skip_ue(r);  // bit_rate_du_value_minus1
    }
    flag(r);  // cbr_flag
  }
}

// hrd_parameters(1, max_sub_layers - 1) (E.2.2): the picture rate of each
// sub-layer, behind the buffers of the ones before it.
void read_hrd_parameters(syntax_reader* r, int max_sub_layers, h265_sub_layer_timing* timing) {
  const bool nal_hrd = flag(r);  // nal_hrd_parameters_present_flag
  const bool vcl_hrd = flag(r);  // vcl_hrd_parameters_present_flag
  bool sub_pic_hrd_params = false;
  if (nal_hrd || vcl_hrd) {
    sub_pic_hrd_params = flag(r);
    // tick_divisor_minus2, du_cpb_removal_delay_increment_length_minus1,
    // sub_pic_cpb_params_in_pic_timing_sei_flag,
    // dpb_output_delay_du_length_minus1.
    if (sub_pic_hrd_params) bits(r, 19);
    bits(r, 8);                          // bit_rate_scale, cpb_size_scale
    if (sub_pic_hrd_params) bits(r, 4);  // cpb_size_du_scale
    bits(r, 15);  // initial_cpb_removal_delay_length_minus1 to dpb_output_delay_length_minus1
  }
  for (int i = 0; i < max_sub_layers && !fails(*r); i++) {
    h265_sub_layer_timing& t = timing[i];
    t.fixed_pic_rate_general = flag(r);
    t.fixed_pic_rate_within_cvs = t.fixed_pic_rate_general || flag(r);
    bool low_delay = false;
    if (t.fixed_pic_rate_within_cvs) {
      t.elemental_duration_in_tc = ue_to(r, 2047) + 1;
    } else {
      low_delay = flag(r);  // low_delay_hrd_flag
    }
    const uint32_t cpb_count = low_delay ? 1 : ue_to(r, 31) + 1;  // cpb_cnt_minus1, 0 when not coded
    if (nal_hrd) skip_sub_layer_hrd_parameters(r, cpb_count, sub_pic_hrd_params);
    if (vcl_hrd) skip_sub_layer_hrd_parameters(r, cpb_count, sub_pic_hrd_params);
  }
}

// The VUI after frame_field_info_present_flag, from a copy of the SPS's
// reader: the default display window, vui_timing_info and its HRD
// parameters for max_sub_layers.
h265_vui_timing read_vui_timing(syntax_reader r, int max_sub_layers) {
  h265_vui_timing timing{};
  if (flag(&r)) {  // default_display_window_flag: the four offsets
    for (int i = 0; i < 4; i++) skip_ue(&r);
  }
  timing.timing_info_present = flag(&r);
  if (!timing.timing_info_present) return {};
  timing.num_units_in_tick = bits(&r, 32);
  timing.time_scale = bits(&r, 32);
  timing.poc_proportional_to_timing = flag(&r);
  // vui_num_ticks_poc_diff_one_minus1, 0 to 2^32 - 2.
  if (timing.poc_proportional_to_timing) timing.num_ticks_poc_diff_one = read_ue(&r.bits) + 1;
  timing.hrd_present = flag(&r);
  if (timing.hrd_present) read_hrd_parameters(&r, max_sub_layers, timing.sub_layer_timing);
  return fails(r) ? h265_vui_timing{} : timing;
}

}  // namespace

namespace {

// The VPS after vps_reserved_0xffff_16bits as far as vps_timing_info
// (7.3.2.1), from a copy of its reader: the timing into *vps when it
// parses.
void read_vps_timing(syntax_reader r, h265_vps* vps) {
  read_profile_tier_level(&r, vps->max_sub_layers);
  // vps_sub_layer_ordering_info_present_flag: 0 codes the highest
  // sub-layer's alone.
  const int first_coded = flag(&r) ? 0 : vps->max_sub_layers - 1;
  for (int i = first_coded; i < vps->max_sub_layers; i++) {
    skip_ue(&r);  // vps_max_dec_pic_buffering_minus1
    skip_ue(&r);  // vps_max_num_reorder_pics
    skip_ue(&r);  // vps_max_latency_increase_plus1
  }
  const uint32_t max_layer_id = bits(&r, 6);
  const uint32_t layer_sets = ue_to(&r, 1023) + 1;  // vps_num_layer_sets_minus1 + 1
  // layer_id_included_flag of each layer set but the first, for each
  // layer id up to vps_max_layer_id: up to 1023 * 64 bits.
  for (uint32_t i = 1; i < layer_sets && !fails(r); i++) {
    for (uint32_t j = 0; j <= max_layer_id; j++) flag(&r);
  }
  if (!flag(&r)) return;  // vps_timing_info_present_flag
  const uint32_t num_units_in_tick = bits(&r, 32);
  const uint32_t time_scale = bits(&r, 32);
  if (fails(r)) return;
  vps->timing_info_present = true;
  vps->num_units_in_tick = num_units_in_tick;
  vps->time_scale = time_scale;
}

}  // namespace

int read_h265_vps(const uint8_t* rbsp, size_t len, h265_parameter_sets* sets) {
  syntax_reader r = make_syntax_reader(rbsp, len);
  h265_vps vps{};
  const auto id = static_cast<int>(bits(&r, 4));
  bits(&r, 8);  // vps_base_layer_internal_flag, vps_base_layer_available_flag, vps_max_layers_minus1
  vps.max_sub_layers = static_cast<int>(bits(&r, 3)) + 1;
  if (vps.max_sub_layers > H265_MAX_SUB_LAYERS) r.out_of_range = true;
  vps.temporal_id_nesting = flag(&r);
  bits(&r, 16);  // vps_reserved_0xffff_16bits
  if (fails(r)) return -1;
  read_vps_timing(r, &vps);
  vps.valid = true;
  sets->vps[id] = vps;
  return id;
}

int read_h265_sps(const uint8_t* rbsp, size_t len, h265_parameter_sets* sets) {
  syntax_reader r = make_syntax_reader(rbsp, len);
  h265_sps sps{};  // about 11 KB, most of it the short-term sets
  sps.vps_id = static_cast<int>(bits(&r, 4));
  sps.max_sub_layers = static_cast<int>(bits(&r, 3)) + 1;
  if (sps.max_sub_layers > H265_MAX_SUB_LAYERS) return -1;
  sps.temporal_id_nesting = flag(&r);
  const general_profile general = read_profile_tier_level(&r, sps.max_sub_layers);
  sps.profile_space = general.profile_space;
  sps.tier = general.tier;
  sps.profile_idc = general.profile_idc;
  sps.progressive_source = general.progressive_source;
  sps.interlaced_source = general.interlaced_source;
  sps.level_idc = general.level_idc;
  const uint32_t id = ue_to(&r, H265_MAX_SPS - 1);
  sps.chroma_format_idc = static_cast<int>(ue_to(&r, 3));
  if (sps.chroma_format_idc == 3) sps.separate_colour_plane = flag(&r);
  sps.pic_width = read_ue(&r.bits);
  sps.pic_height = read_ue(&r.bits);
  if (flag(&r)) {  // conformance_window_flag
    for (uint32_t& offset : sps.conf_win) offset = read_ue(&r.bits);
  }
  sps.bit_depth_luma = static_cast<int>(ue_to(&r, 8)) + 8;
  sps.bit_depth_chroma = static_cast<int>(ue_to(&r, 8)) + 8;
  sps.log2_max_poc_lsb = static_cast<int>(ue_to(&r, 12)) + 4;
  // sps_sub_layer_ordering_info_present_flag: 0 codes the highest
  // sub-layer's alone, for all.
  const int first_coded = flag(&r) ? 0 : sps.max_sub_layers - 1;
  for (int i = first_coded; i < sps.max_sub_layers; i++) {
    h265_sub_layer_ordering& o = sps.ordering[i];
    o.max_dec_pic_buffering = static_cast<int>(ue_to(&r, H265_MAX_DPB - 1)) + 1;
    o.max_num_reorder_pics = static_cast<int>(ue_to(&r, static_cast<uint32_t>(o.max_dec_pic_buffering - 1)));
    o.max_latency_increase_plus1 = read_ue(&r.bits);
    // No lower sub-layer needs more.
    if (i > first_coded && (o.max_dec_pic_buffering < sps.ordering[i - 1].max_dec_pic_buffering ||
                            o.max_num_reorder_pics < sps.ordering[i - 1].max_num_reorder_pics)) {
      r.out_of_range = true;
    }
  }
  for (int i = 0; i < first_coded; i++) sps.ordering[i] = sps.ordering[first_coded];
  // The block sizes: CtbLog2SizeY is 4 to 6 in every profile; any size
  // from 8 to 64 is read.
  sps.log2_min_cb_size = static_cast<int>(ue_to(&r, 3)) + 3;
  sps.log2_ctb_size = sps.log2_min_cb_size + up_to(&r, 6 - sps.log2_min_cb_size);
  sps.log2_min_tb_size = up_to(&r, sps.log2_min_cb_size - 3) + 2;
  const int max_tb = sps.log2_ctb_size < 5 ? sps.log2_ctb_size : 5;
  sps.log2_max_tb_size = sps.log2_min_tb_size + up_to(&r, max_tb - sps.log2_min_tb_size);
  up_to(&r, sps.log2_ctb_size - sps.log2_min_tb_size);  // max_transform_hierarchy_depth_inter
  up_to(&r, sps.log2_ctb_size - sps.log2_min_tb_size);  // max_transform_hierarchy_depth_intra
  if (fails(r)) return -1;
  // The picture: a whole number of the smallest coding blocks each way,
  // with the conformance window inside it.
  const uint32_t min_cb = 1u << sps.log2_min_cb_size;
  if (sps.pic_width == 0 || sps.pic_height == 0 || sps.pic_width % min_cb != 0 || sps.pic_height % min_cb != 0) {
    return -1;
  }
  const uint64_t sub_width = sps.chroma_format_idc == 1 || sps.chroma_format_idc == 2 ? 2 : 1;
  const uint64_t sub_height = sps.chroma_format_idc == 1 ? 2 : 1;
  if (sub_width * (uint64_t{sps.conf_win[0]} + sps.conf_win[1]) >= sps.pic_width ||
      sub_height * (uint64_t{sps.conf_win[2]} + sps.conf_win[3]) >= sps.pic_height) {
    return -1;
  }
  const uint64_t ctb = uint64_t{1} << sps.log2_ctb_size;
  sps.pic_size_in_ctbs = (sps.pic_width + ctb - 1) / ctb * ((sps.pic_height + ctb - 1) / ctb);

  sps.scaling_list_enabled = flag(&r);
  if (sps.scaling_list_enabled && flag(&r)) skip_scaling_list_data(&r);  // sps_scaling_list_data_present_flag
  sps.amp_enabled = flag(&r);
  sps.sample_adaptive_offset_enabled = flag(&r);
  sps.pcm_enabled = flag(&r);
  if (sps.pcm_enabled) {
    // PCM samples no deeper than the others; PCM blocks of 8 to 32 within
    // the coding block sizes: Log2MinIpcmCbSizeY from Min(MinCbLog2SizeY,
    // 5), Log2MaxIpcmCbSizeY up to Min(CtbLog2SizeY, 5).
    if (static_cast<int>(bits(&r, 4)) + 1 > sps.bit_depth_luma) r.out_of_range = true;
    if (static_cast<int>(bits(&r, 4)) + 1 > sps.bit_depth_chroma) r.out_of_range = true;
    const int min_pcm = sps.log2_min_cb_size < 5 ? sps.log2_min_cb_size : 5;
    const int max_pcm = sps.log2_ctb_size < 5 ? sps.log2_ctb_size : 5;
    const int log2_min_pcm = up_to(&r, max_pcm - 3) + 3;
    if (log2_min_pcm < min_pcm) r.out_of_range = true;
    up_to(&r, max_pcm - log2_min_pcm);  // log2_diff_max_min_pcm_luma_coding_block_size
    flag(&r);                           // pcm_loop_filter_disabled_flag
  }
  sps.num_short_term_ref_pic_sets = static_cast<int>(ue_to(&r, H265_MAX_ST_RPS));
  const int max_pics = sps.ordering[sps.max_sub_layers - 1].max_dec_pic_buffering - 1;
  for (int i = 0; i < sps.num_short_term_ref_pic_sets && !fails(r); i++) {
    read_st_rps(&r, i, sps.num_short_term_ref_pic_sets, sps.st_rps, max_pics, &sps.st_rps[i]);
  }
  sps.long_term_ref_pics_present = flag(&r);
  if (sps.long_term_ref_pics_present) {
    sps.num_long_term_ref_pics_sps = static_cast<int>(ue_to(&r, H265_MAX_LT_SPS));
    for (int i = 0; i < sps.num_long_term_ref_pics_sps; i++) {
      sps.lt_ref_pic_poc_lsb_sps[i] = bits(&r, sps.log2_max_poc_lsb);
      sps.used_by_curr_pic_lt_sps[i] = flag(&r);
    }
  }
  sps.temporal_mvp_enabled = flag(&r);
  sps.strong_intra_smoothing_enabled = flag(&r);
  sps.vui_present = flag(&r);
  if (sps.vui_present) read_vui_to_field_info(&r, &sps);
  if (fails(r)) return -1;
  if (sps.vui_present) sps.timing = read_vui_timing(r, sps.max_sub_layers);
  sps.valid = true;
  sets->sps[id] = sps;
  return static_cast<int>(id);
}

int read_h265_pps(const uint8_t* rbsp, size_t len, h265_parameter_sets* sets) {
  syntax_reader r = make_syntax_reader(rbsp, len);
  h265_pps pps{};
  const uint32_t id = ue_to(&r, H265_MAX_PPS - 1);
  pps.sps_id = static_cast<int>(ue_to(&r, H265_MAX_SPS - 1));
  pps.dependent_slice_segments_enabled = flag(&r);
  pps.output_flag_present = flag(&r);
  pps.num_extra_slice_header_bits = static_cast<int>(bits(&r, 3));
  if (fails(r)) return -1;
  pps.valid = true;
  sets->pps[id] = pps;
  return static_cast<int>(id);
}

namespace {

// The long-term entries of a slice header (7.3.6.1, 7.4.7.1) into *slice:
// num_long_term_sps taken from the SPS's candidates, num_long_term_pics
// coded here, all of them with the short-term set within the DPB.
void read_long_term_refs(syntax_reader* r, const h265_sps& sps, int short_term_pics, h265_slice* slice) {
  const auto candidates = static_cast<uint32_t>(sps.num_long_term_ref_pics_sps);
  if (candidates > 0) slice->num_long_term_sps = static_cast<int>(ue_to(r, candidates));
  // num_long_term_pics lies within what the DPB leaves:
  // sps_max_dec_pic_buffering_minus1 less the short-term pictures and
  // those of the SPS. With no room left, even 0 is outside.
  const int room =
      sps.ordering[sps.max_sub_layers - 1].max_dec_pic_buffering - 1 - short_term_pics - slice->num_long_term_sps;
  const uint32_t pics = read_ue(&r->bits);
  if (fails(*r)) return;
  if (room < 0 || pics > static_cast<uint32_t>(room)) {
    r->out_of_range = true;
    return;
  }
  slice->num_long_term_pics = static_cast<int>(pics);
  h265_picture_rps& rps = slice->rps;
  rps.num_long_term = slice->num_long_term_sps + slice->num_long_term_pics;
  // delta_poc_msb_cycle_lt: 0 to 2^(32 - log2_max_pic_order_cnt_lsb), so
  // that the sums of up to 16 stay far within 64 bits.
  const uint32_t max_cycle = uint32_t{1} << (32 - sps.log2_max_poc_lsb);
  for (int i = 0; i < rps.num_long_term && !fails(*r); i++) {
    h265_long_term_ref& ref = rps.long_term[i];
    if (i < slice->num_long_term_sps) {
      const uint32_t lt_idx = candidates > 1 ? index_below(r, candidates) : 0;  // lt_idx_sps
      ref.poc_lsb = sps.lt_ref_pic_poc_lsb_sps[lt_idx];
      ref.used_by_curr_pic = sps.used_by_curr_pic_lt_sps[lt_idx];
    } else {
      ref.poc_lsb = bits(r, sps.log2_max_poc_lsb);  // poc_lsb_lt
      ref.used_by_curr_pic = flag(r);               // used_by_curr_pic_lt_flag
    }
    ref.msb_present = flag(r);
    const uint64_t cycle = ref.msb_present ? ue_to(r, max_cycle) : 0;
    // DeltaPocMsbCycleLt adds up within the SPS's entries, and within the
    // header's own.
    const bool first_of_its_kind = i == 0 || i == slice->num_long_term_sps;
    ref.delta_poc_msb_cycle = first_of_its_kind ? cycle : cycle + rps.long_term[i - 1].delta_poc_msb_cycle;
  }
}

// The short-term set of the picture, by POC delta, as 8.3.2 sorts it.
void sort_short_term(const h265_st_rps& set, h265_picture_rps* rps) {
  for (int i = 0; i < set.num_negative; i++) {
    if (set.used_s0[i]) {
      rps->st_curr_before[rps->num_st_curr_before++] = set.delta_poc_s0[i];
    } else {
      rps->st_foll[rps->num_st_foll++] = set.delta_poc_s0[i];
    }
  }
  for (int i = 0; i < set.num_positive; i++) {
    if (set.used_s1[i]) {
      rps->st_curr_after[rps->num_st_curr_after++] = set.delta_poc_s1[i];
    } else {
      rps->st_foll[rps->num_st_foll++] = set.delta_poc_s1[i];
    }
  }
}

}  // namespace

h265_slice_read read_h265_slice_header(const h265_nal_header& nal, const uint8_t* rbsp, size_t len,
                                       const h265_parameter_sets& sets, h265_slice* slice) {
  syntax_reader r = make_syntax_reader(rbsp, len);
  *slice = h265_slice{};
  slice->nal = nal;
  slice->first_slice_segment_in_pic = flag(&r);
  if (h265_is_irap(nal.type)) slice->no_output_of_prior_pics = flag(&r);
  slice->pps_id = static_cast<int>(ue_to(&r, H265_MAX_PPS - 1));
  if (fails(r)) return H265_SLICE_BROKEN;
  const h265_pps& pps = sets.pps[slice->pps_id];
  if (!pps.valid || !sets.sps[pps.sps_id].valid) return H265_SLICE_NO_PARAMETERS;
  const h265_sps& sps = sets.sps[pps.sps_id];
  if (!slice->first_slice_segment_in_pic) {
    if (pps.dependent_slice_segments_enabled) slice->dependent_slice_segment = flag(&r);
    // slice_segment_address: up to 58 bits, in two reads.
    const int address_bits = ceil_log2(sps.pic_size_in_ctbs);
    const int high_bits = address_bits > 32 ? address_bits - 32 : 0;
    const uint64_t high = bits(&r, high_bits);
    slice->slice_segment_address = high << (address_bits - high_bits) | bits(&r, address_bits - high_bits);
    if (!r.bits.overrun && slice->slice_segment_address >= sps.pic_size_in_ctbs) r.out_of_range = true;
  }
  if (slice->dependent_slice_segment) return fails(r) ? H265_SLICE_BROKEN : H265_SLICE_READ;
  bits(&r, pps.num_extra_slice_header_bits);  // slice_reserved_flag
  slice->slice_type = static_cast<int>(ue_to(&r, 2));
  slice->pic_output = !pps.output_flag_present || flag(&r);
  if (sps.separate_colour_plane) {
    slice->colour_plane_id = static_cast<int>(bits(&r, 2));
    if (slice->colour_plane_id == 3) r.out_of_range = true;
  }
  if (!h265_is_idr(nal.type)) {
    slice->pic_order_cnt_lsb = bits(&r, sps.log2_max_poc_lsb);
    slice->short_term_ref_pic_set_sps = flag(&r);
    const int sets_in_sps = sps.num_short_term_ref_pic_sets;
    h265_st_rps in_header{};
    const h265_st_rps* set = &in_header;
    if (!slice->short_term_ref_pic_set_sps) {
      slice->short_term_ref_pic_set_idx = sets_in_sps;
      const int max_pics = sps.ordering[sps.max_sub_layers - 1].max_dec_pic_buffering - 1;
      read_st_rps(&r, sets_in_sps, sets_in_sps, sps.st_rps, max_pics, &in_header);
    } else if (sets_in_sps == 0) {
      r.out_of_range = true;  // no set to name
    } else {
      if (sets_in_sps > 1) {
        slice->short_term_ref_pic_set_idx = static_cast<int>(index_below(&r, static_cast<uint32_t>(sets_in_sps)));
      }
      set = &sps.st_rps[slice->short_term_ref_pic_set_idx];
    }
    if (fails(r)) return H265_SLICE_BROKEN;
    sort_short_term(*set, &slice->rps);
    if (sps.long_term_ref_pics_present) read_long_term_refs(&r, sps, set->num_negative + set->num_positive, slice);
    if (sps.temporal_mvp_enabled) slice->temporal_mvp_enabled = flag(&r);
  }
  return fails(r) ? H265_SLICE_BROKEN : H265_SLICE_READ;
}

bool h265_long_term_full_poc(const h265_long_term_ref& ref, int32_t poc, const h265_sps& sps, int32_t* lt_poc) {
  if (!ref.msb_present) return false;
  const int64_t max_lsb = int64_t{1} << sps.log2_max_poc_lsb;
  // Each entry's delta_poc_msb_cycle_lt times MaxPicOrderCntLsb is 2^32 at
  // the most, so the sum of 16 of them stays below 2^37.
  const int64_t full = int64_t{ref.poc_lsb} + poc - static_cast<int64_t>(ref.delta_poc_msb_cycle) * max_lsb -
                       (int64_t{poc} & (max_lsb - 1));
  if (full < INT32_MIN || full > INT32_MAX) return false;
  *lt_poc = static_cast<int32_t>(full);
  return true;
}

h265_poc_state start_h265_poc() { return {0, 0, true}; }

bool decode_h265_poc(h265_poc_state* state, const h265_slice& slice, const h265_sps& sps, bool no_rasl_output,
                     int32_t* poc) {
  const int type = slice.nal.type;
  const auto lsb = static_cast<int64_t>(slice.pic_order_cnt_lsb);
  int64_t msb = 0;
  bool known = true;
  if (!(h265_is_irap(type) && no_rasl_output)) {
    const int64_t max_lsb = int64_t{1} << sps.log2_max_poc_lsb;
    const int64_t prev_lsb = state->prev_tid0_lsb;
    const int64_t prev_msb = state->prev_tid0_msb;
    known = !state->lost;
    if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
      msb = prev_msb + max_lsb;
    } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
      msb = prev_msb - max_lsb;
    } else {
      msb = prev_msb;
    }
  }
  // prev_msb and lsb lie in 32 bits, max_lsb in 17: far within 64.
  const int64_t value = msb + lsb;
  const bool in_range = value >= INT32_MIN && value <= INT32_MAX;
  const bool tid0 = slice.nal.temporal_id == 0 && !h265_is_rasl(type) && !h265_is_radl(type) &&
                    !h265_is_sub_layer_non_reference(type);
  if (tid0) {
    // prevPicOrderCntLsb and Msb split the picture's PicOrderCntVal (its
    // lsb and the multiple of MaxPicOrderCntLsb below it): the lsb and msb
    // as decoded.
    state->lost = !(known && in_range);
    state->prev_tid0_lsb = state->lost ? 0 : static_cast<int32_t>(lsb);
    state->prev_tid0_msb = state->lost ? 0 : static_cast<int32_t>(msb);
  }
  if (!known || !in_range) return false;
  *poc = static_cast<int32_t>(value);
  return true;
}

h265_sei_read read_h265_sei(const uint8_t* rbsp, size_t len, bool whole, const h265_sps* sps, h265_sei* sei) {
  *sei = h265_sei{};
  sei_messages messages = start_sei_messages(rbsp, len, whole);
  size_t type = 0;
  size_t size = 0;
  const uint8_t* payload = nullptr;
  sei_next next = SEI_NEXT_MESSAGE;
  const int log2_max_lsb = sps != nullptr ? sps->log2_max_poc_lsb : 16;
  while ((next = next_sei_message(&messages, &type, &payload, &size)) == SEI_NEXT_MESSAGE) {
    syntax_reader r = make_syntax_reader(payload, size);
    if (type == 1 && sps != nullptr && sps->frame_field_info_present) {
      // pic_timing: pic_struct, then source_scan_type, duplicate_flag and
      // the HRD's delays, not needed.
      const auto pic_struct = static_cast<int>(bits(&r, 4));
      if (!fails(r) && pic_struct <= 12) {
        sei->has_pic_struct = true;
        sei->pic_struct = pic_struct;
      }
    } else if (type == 6) {
      const int32_t half = int32_t{1} << (log2_max_lsb - 1);
      const int32_t count = se_in(&r, -half, half - 1);  // recovery_poc_cnt
      const bool exact_match = flag(&r);
      const bool broken_link = flag(&r);
      if (!fails(r)) {
        sei->has_recovery_point = true;
        sei->recovery_poc_cnt = count;
        sei->exact_match = exact_match;
        sei->broken_link = broken_link;
      }
    }
  }
  if (next == SEI_NO_MORE_MESSAGES) return H265_SEI_READ;
  return whole ? H265_SEI_BROKEN : H265_SEI_CUT_OFF;
}

}  // namespace annexb
