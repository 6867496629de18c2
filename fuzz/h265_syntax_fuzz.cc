// libFuzzer target: the H.265 header readers on arbitrary RBSPs.
// Input layout: chunks of a kind byte, two length bytes (little-endian)
// and that many bytes (fewer at the end of the input). The kind byte % 6
// says what they are: 0 a VPS, 1 an SPS, 2 a PPS, 3 a slice segment (its
// first byte gives nal_unit_type, bits 0 to 4, and TemporalId, bits 5 to
// 7 modulo 7), 4 a prefix SEI (read whole, and as the first bytes of a
// longer unit, cut at (kind byte / 6) / 42 of its length), 5 an end of
// sequence. Parameter sets stay for the chunks after them; each first
// slice segment of a picture has its POC decoded, with NoRaslOutputFlag 1
// for an IDR or BLA picture, the first, and the first after an end of
// sequence. Each chunk is copied to a buffer of its own size, so that
// reading past it is a memory error.
//
// Besides crashes and undefined behaviour, what the readers say must hold:
// a unit that reads has its values within their ranges (the reference
// sets within the DPB, falling in S0 and rising in S1, the picture rates of
// the SPS's sub-layers alone), one that does not
// leaves the sets as they were, the same bytes read again give the same,
// and the POC state carries exactly the picture that became prevTid0Pic.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "h265_syntax.h"

namespace {

using namespace annexb;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check_st_rps(const h265_st_rps& set, int max_pics) {
  require(set.num_negative >= 0 && set.num_positive >= 0, "a negative RPS count");
  require(set.num_negative + set.num_positive <= max_pics, "an RPS past the DPB");
  for (int i = 0; i < set.num_negative; i++) {
    require(set.delta_poc_s0[i] < (i == 0 ? 0 : set.delta_poc_s0[i - 1]), "DeltaPocS0 not below 0 and falling");
  }
  for (int i = 0; i < set.num_positive; i++) {
    require(set.delta_poc_s1[i] > (i == 0 ? 0 : set.delta_poc_s1[i - 1]), "DeltaPocS1 not above 0 and rising");
  }
}

bool same_st_rps(const h265_st_rps& a, const h265_st_rps& b) {
  if (a.num_negative != b.num_negative || a.num_positive != b.num_positive) return false;
  for (int i = 0; i < a.num_negative; i++) {
    if (a.delta_poc_s0[i] != b.delta_poc_s0[i] || a.used_s0[i] != b.used_s0[i]) return false;
  }
  for (int i = 0; i < a.num_positive; i++) {
    if (a.delta_poc_s1[i] != b.delta_poc_s1[i] || a.used_s1[i] != b.used_s1[i]) return false;
  }
  return true;
}

void check_sps(const h265_sps& s) {
  require(s.valid, "SPS read but not valid");
  require(s.vps_id >= 0 && s.vps_id < H265_MAX_VPS, "sps_video_parameter_set_id");
  require(s.max_sub_layers >= 1 && s.max_sub_layers <= H265_MAX_SUB_LAYERS, "sps_max_sub_layers_minus1");
  require(s.chroma_format_idc >= 0 && s.chroma_format_idc <= 3, "chroma_format_idc");
  require(!s.separate_colour_plane || s.chroma_format_idc == 3, "separate_colour_plane_flag without 4:4:4");
  require(s.bit_depth_luma >= 8 && s.bit_depth_luma <= 16 && s.bit_depth_chroma >= 8 && s.bit_depth_chroma <= 16,
          "bit depths");
  require(s.log2_max_poc_lsb >= 4 && s.log2_max_poc_lsb <= 16, "log2_max_pic_order_cnt_lsb");
  require(s.log2_min_cb_size >= 3 && s.log2_min_cb_size <= s.log2_ctb_size && s.log2_ctb_size <= 6,
          "the coding block sizes");
  require(s.log2_min_tb_size >= 2 && s.log2_min_tb_size < s.log2_min_cb_size &&
              s.log2_max_tb_size >= s.log2_min_tb_size && s.log2_max_tb_size <= std::min(s.log2_ctb_size, 5),
          "the transform block sizes");
  const uint32_t min_cb = 1u << s.log2_min_cb_size;
  require(s.pic_width > 0 && s.pic_height > 0 && s.pic_width % min_cb == 0 && s.pic_height % min_cb == 0,
          "the picture size");
  const uint64_t ctb = uint64_t{1} << s.log2_ctb_size;
  require(s.pic_size_in_ctbs == (s.pic_width + ctb - 1) / ctb * ((s.pic_height + ctb - 1) / ctb), "PicSizeInCtbsY");
  for (int i = 0; i < s.max_sub_layers; i++) {
    const h265_sub_layer_ordering& o = s.ordering[i];
    require(o.max_dec_pic_buffering >= 1 && o.max_dec_pic_buffering <= H265_MAX_DPB, "sps_max_dec_pic_buffering");
    require(o.max_num_reorder_pics >= 0 && o.max_num_reorder_pics < o.max_dec_pic_buffering, "sps_max_num_reorder");
    require(i == 0 || (o.max_dec_pic_buffering >= s.ordering[i - 1].max_dec_pic_buffering &&
                       o.max_num_reorder_pics >= s.ordering[i - 1].max_num_reorder_pics),
            "a sub-layer's ordering below the one before");
  }
  require(s.num_short_term_ref_pic_sets >= 0 && s.num_short_term_ref_pic_sets <= H265_MAX_ST_RPS,
          "num_short_term_ref_pic_sets");
  for (int i = 0; i < s.num_short_term_ref_pic_sets; i++) check_st_rps(s.st_rps[i], H265_MAX_DPB);
  require(s.num_long_term_ref_pics_sps >= 0 && s.num_long_term_ref_pics_sps <= H265_MAX_LT_SPS &&
              (s.long_term_ref_pics_present || s.num_long_term_ref_pics_sps == 0),
          "num_long_term_ref_pics_sps");
  for (int i = 0; i < s.num_long_term_ref_pics_sps; i++) {
    require(s.lt_ref_pic_poc_lsb_sps[i] < 1u << s.log2_max_poc_lsb, "lt_ref_pic_poc_lsb_sps");
  }
  require(s.vui_present || (!s.field_seq && !s.frame_field_info_present), "VUI flags without a VUI");
  const h265_vui_timing& v = s.timing;
  require(s.vui_present || !v.timing_info_present, "timing without a VUI");
  require(v.timing_info_present || (v.num_units_in_tick == 0 && v.time_scale == 0 && !v.hrd_present),
          "timing without vui_timing_info");
  require(v.poc_proportional_to_timing == (v.num_ticks_poc_diff_one != 0), "vui_num_ticks_poc_diff_one_minus1");
  for (int i = 0; i < H265_MAX_SUB_LAYERS; i++) {
    const h265_sub_layer_timing& t = v.sub_layer_timing[i];
    require(v.hrd_present || (!t.fixed_pic_rate_general && !t.fixed_pic_rate_within_cvs), "a rate without an HRD");
    require(!t.fixed_pic_rate_general || t.fixed_pic_rate_within_cvs, "fixed_pic_rate_within_cvs_flag not inferred");
    require(t.fixed_pic_rate_within_cvs ? t.elemental_duration_in_tc >= 1 && t.elemental_duration_in_tc <= 2048
                                        : t.elemental_duration_in_tc == 0,
            "elemental_duration_in_tc_minus1");
    require(i < s.max_sub_layers || !t.fixed_pic_rate_within_cvs, "a rate of a sub-layer the SPS lacks");
  }
}

bool same_sps(const h265_sps& a, const h265_sps& b) {
  if (a.pic_width != b.pic_width || a.pic_height != b.pic_height || a.log2_max_poc_lsb != b.log2_max_poc_lsb ||
      a.pic_size_in_ctbs != b.pic_size_in_ctbs || a.field_seq != b.field_seq ||
      a.frame_field_info_present != b.frame_field_info_present ||
      a.timing.timing_info_present != b.timing.timing_info_present ||
      a.timing.num_units_in_tick != b.timing.num_units_in_tick || a.timing.time_scale != b.timing.time_scale ||
      a.num_short_term_ref_pic_sets != b.num_short_term_ref_pic_sets ||
      a.num_long_term_ref_pics_sps != b.num_long_term_ref_pics_sps) {
    return false;
  }
  for (int i = 0; i < a.num_short_term_ref_pic_sets; i++) {
    if (!same_st_rps(a.st_rps[i], b.st_rps[i])) return false;
  }
  return true;
}

void check_slice(const h265_slice& s, const h265_parameter_sets& sets) {
  require(s.pps_id >= 0 && s.pps_id < H265_MAX_PPS, "slice_pic_parameter_set_id");
  const h265_pps& pps = sets.pps[s.pps_id];
  require(pps.valid && sets.sps[pps.sps_id].valid, "a slice read without its parameter sets");
  const h265_sps& sps = sets.sps[pps.sps_id];
  require(!s.no_output_of_prior_pics || h265_is_irap(s.nal.type), "no_output_of_prior_pics_flag outside IRAP");
  require(s.slice_segment_address < sps.pic_size_in_ctbs, "slice_segment_address");
  require(!s.first_slice_segment_in_pic || (s.slice_segment_address == 0 && !s.dependent_slice_segment),
          "a first segment not at 0, or dependent");
  require(!s.dependent_slice_segment || pps.dependent_slice_segments_enabled, "a dependent segment not enabled");
  require(s.slice_type >= 0 && s.slice_type <= 2, "slice_type");
  require(s.colour_plane_id >= 0 && s.colour_plane_id <= (sps.separate_colour_plane ? 2 : 0), "colour_plane_id");
  require(s.pic_output || pps.output_flag_present || s.dependent_slice_segment, "pic_output_flag 0 where not coded");
  require(s.pic_order_cnt_lsb < 1u << sps.log2_max_poc_lsb, "slice_pic_order_cnt_lsb");
  const h265_picture_rps& rps = s.rps;
  const bool no_rps = h265_is_idr(s.nal.type) || s.dependent_slice_segment;
  require(!no_rps || (s.pic_order_cnt_lsb == 0 &&
                      rps.num_st_curr_before + rps.num_st_curr_after + rps.num_st_foll + rps.num_long_term == 0),
          "an RPS in an IDR picture or a dependent segment");
  require(s.short_term_ref_pic_set_idx >= 0 && s.short_term_ref_pic_set_idx <= sps.num_short_term_ref_pic_sets &&
              (s.short_term_ref_pic_set_idx < sps.num_short_term_ref_pic_sets || !s.short_term_ref_pic_set_sps),
          "short_term_ref_pic_set_idx");
  require(rps.num_st_curr_before >= 0 && rps.num_st_curr_after >= 0 && rps.num_st_foll >= 0 && rps.num_long_term >= 0,
          "a negative RPS count");
  require(rps.num_st_curr_before + rps.num_st_curr_after + rps.num_st_foll + rps.num_long_term <= H265_MAX_DPB,
          "the picture's RPS past the DPB");
  for (int i = 0; i < rps.num_st_curr_before; i++) require(rps.st_curr_before[i] < 0, "StCurrBefore not before");
  for (int i = 0; i < rps.num_st_curr_after; i++) require(rps.st_curr_after[i] > 0, "StCurrAfter not after");
  for (int i = 0; i < rps.num_st_foll; i++) require(rps.st_foll[i] != 0, "the picture itself in StFoll");
  require(rps.num_long_term == s.num_long_term_sps + s.num_long_term_pics, "the long-term counts");
  require(s.num_long_term_sps <= sps.num_long_term_ref_pics_sps, "num_long_term_sps");
  for (int i = 0; i < rps.num_long_term; i++) {
    require(rps.long_term[i].poc_lsb < 1u << sps.log2_max_poc_lsb, "PocLsbLt");
    require(rps.long_term[i].msb_present || i == 0 || i == s.num_long_term_sps ||
                rps.long_term[i].delta_poc_msb_cycle == rps.long_term[i - 1].delta_poc_msb_cycle,
            "DeltaPocMsbCycleLt without delta_poc_msb_cycle_lt");
  }
  require(!s.temporal_mvp_enabled || sps.temporal_mvp_enabled, "slice_temporal_mvp_enabled_flag not enabled");
}

bool same_list(const int32_t* a, const int32_t* b, int count) { return std::equal(a, a + count, b); }

bool same_slice(const h265_slice& a, const h265_slice& b) {
  const h265_picture_rps& x = a.rps;
  const h265_picture_rps& y = b.rps;
  if (a.first_slice_segment_in_pic != b.first_slice_segment_in_pic || a.pps_id != b.pps_id ||
      a.slice_segment_address != b.slice_segment_address || a.slice_type != b.slice_type ||
      a.pic_order_cnt_lsb != b.pic_order_cnt_lsb || a.short_term_ref_pic_set_idx != b.short_term_ref_pic_set_idx ||
      a.temporal_mvp_enabled != b.temporal_mvp_enabled || x.num_st_curr_before != y.num_st_curr_before ||
      x.num_st_curr_after != y.num_st_curr_after || x.num_st_foll != y.num_st_foll ||
      x.num_long_term != y.num_long_term) {
    return false;
  }
  for (int i = 0; i < x.num_long_term; i++) {
    const h265_long_term_ref& l = x.long_term[i];
    const h265_long_term_ref& m = y.long_term[i];
    if (l.poc_lsb != m.poc_lsb || l.used_by_curr_pic != m.used_by_curr_pic || l.msb_present != m.msb_present ||
        l.delta_poc_msb_cycle != m.delta_poc_msb_cycle) {
      return false;
    }
  }
  return same_list(x.st_curr_before, y.st_curr_before, x.num_st_curr_before) &&
         same_list(x.st_curr_after, y.st_curr_after, x.num_st_curr_after) &&
         same_list(x.st_foll, y.st_foll, x.num_st_foll);
}

// The POC of the picture, and what the state carries after it.
void check_poc(const h265_poc_state& before, const h265_poc_state& after, const h265_slice& slice, const h265_sps& sps,
               bool no_rasl_output, bool known, int32_t poc) {
  const int type = slice.nal.type;
  if (h265_is_irap(type) && no_rasl_output) {
    require(known && poc == static_cast<int32_t>(slice.pic_order_cnt_lsb), "an IRAP start's POC is not its lsb");
  }
  if (known) {
    const int64_t max_lsb = int64_t{1} << sps.log2_max_poc_lsb;
    // PicOrderCntMsb moves from prevTid0Pic's by MaxPicOrderCntLsb at the
    // most (which need not divide it: the SPS may change in a stream that
    // breaks the rules).
    if (!(h265_is_irap(type) && no_rasl_output)) {
      const int64_t step = int64_t{poc} - slice.pic_order_cnt_lsb - before.prev_tid0_msb;
      require(!before.lost && (step == 0 || step == max_lsb || step == -max_lsb), "PicOrderCntMsb's step");
    }
    for (int i = 0; i < slice.rps.num_long_term; i++) {
      int32_t lt_poc = 0;
      if (h265_long_term_full_poc(slice.rps.long_term[i], poc, sps, &lt_poc)) {
        require((int64_t{lt_poc} - slice.rps.long_term[i].poc_lsb) % max_lsb == 0, "a long-term POC's lsb");
      }
    }
  }
  const bool tid0 = slice.nal.temporal_id == 0 && !h265_is_rasl(type) && !h265_is_radl(type) &&
                    !h265_is_sub_layer_non_reference(type);
  if (!tid0) {
    require(before.prev_tid0_lsb == after.prev_tid0_lsb && before.prev_tid0_msb == after.prev_tid0_msb &&
                before.lost == after.lost,
            "a picture that is no prevTid0Pic changed the state");
  } else if (known) {
    require(!after.lost && int64_t{after.prev_tid0_lsb} + after.prev_tid0_msb == poc &&
                after.prev_tid0_lsb == static_cast<int32_t>(slice.pic_order_cnt_lsb),
            "prevTid0Pic's counts are not the picture's");
  } else {
    require(after.lost, "a prevTid0Pic of unknown count carried");
  }
}

void check_sei(const uint8_t* data, size_t len, size_t cut, const h265_sps* sps) {
  std::vector<uint8_t> whole(data, data + len);
  whole.push_back(0x80);
  h265_sei all;
  const h265_sei_read read = read_h265_sei(whole.data(), whole.size(), true, sps, &all);
  require(read != H265_SEI_CUT_OFF, "a whole SEI cut off");
  const std::vector<uint8_t> first(data, data + cut);
  h265_sei cut_off;
  require(read_h265_sei(first.data(), first.size(), false, sps, &cut_off) != H265_SEI_BROKEN,
          "the first bytes of an SEI broken");
  for (const h265_sei* s : {&all, &cut_off}) {
    require(!s->has_pic_struct ||
                (sps != nullptr && sps->frame_field_info_present && s->pic_struct >= 0 && s->pic_struct <= 12),
            "pic_struct");
    const int32_t half = int32_t{1} << ((sps != nullptr ? sps->log2_max_poc_lsb : 16) - 1);
    require(!s->has_recovery_point || (s->recovery_poc_cnt >= -half && s->recovery_poc_cnt < half), "recovery_poc_cnt");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Allocated once: sets of 180 KB allocated for each input take most of
  // the time.
  static const auto sets = std::make_unique<h265_parameter_sets>();
  static const auto before = std::make_unique<h265_parameter_sets>();
  static const auto again = std::make_unique<h265_parameter_sets>();
  *sets = h265_parameter_sets{};
  h265_poc_state state = start_h265_poc();
  bool first_picture = true;
  bool after_end_of_sequence = false;
  const h265_sps* active = nullptr;
  int whole_checks_left = 8;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    const size_t len = std::min<size_t>(data[at + 1] | size_t{data[at + 2]} << 8, size - at - 3);
    const std::vector<uint8_t> chunk(data + at + 3, data + at + 3 + len);
    at += 3 + len;
    switch (kind % 6) {
      case 0:
      case 1:
      case 2: {
        // The sets are 180 KB: an input of a thousand short chunks is
        // checked whole for its first few.
        const bool whole_check = whole_checks_left > 0;
        if (whole_check) {
          whole_checks_left--;
          std::memcpy(before.get(), sets.get(), sizeof *sets);
        }
        auto* read = kind % 6 == 0 ? read_h265_vps : kind % 6 == 1 ? read_h265_sps : read_h265_pps;
        const int id = read(chunk.data(), chunk.size(), sets.get());
        if (id < 0) {
          require(!whole_check || std::memcmp(before.get(), sets.get(), sizeof *sets) == 0,
                  "a unit not read changed the sets");
          break;
        }
        require(read(chunk.data(), chunk.size(), again.get()) == id, "a parameter set read twice, two ids");
        if (kind % 6 == 0) {
          require(id < H265_MAX_VPS && sets->vps[id].valid, "vps_video_parameter_set_id");
          const h265_vps& vps = sets->vps[id];
          require(vps.max_sub_layers >= 1 && vps.max_sub_layers <= 7, "vps_max_sub_layers");
          require(vps.timing_info_present || (vps.num_units_in_tick == 0 && vps.time_scale == 0),
                  "timing without vps_timing_info");
          require(vps.timing_info_present == again->vps[id].timing_info_present &&
                      vps.time_scale == again->vps[id].time_scale,
                  "a VPS read twice, two timings");
        } else if (kind % 6 == 1) {
          require(id < H265_MAX_SPS, "sps_seq_parameter_set_id");
          check_sps(sets->sps[id]);
          require(same_sps(sets->sps[id], again->sps[id]), "an SPS read twice, two SPSs");
          if (first_picture) active = &sets->sps[id];
        } else {
          require(id < H265_MAX_PPS && sets->pps[id].valid, "pps_pic_parameter_set_id");
          require(sets->pps[id].sps_id >= 0 && sets->pps[id].sps_id < H265_MAX_SPS, "pps_seq_parameter_set_id");
          require(sets->pps[id].num_extra_slice_header_bits <= 7, "num_extra_slice_header_bits");
        }
        break;
      }
      case 3: {
        if (chunk.empty()) break;
        const int type = chunk[0] & 31;
        const int temporal_id = (chunk[0] >> 5) % 7;
        const uint8_t header[2] = {static_cast<uint8_t>(type << 1), static_cast<uint8_t>(temporal_id + 1)};
        h265_nal_header nal{};
        require(read_h265_nal_header(header, 2, &nal) && nal.type == type && nal.layer_id == 0 &&
                    nal.temporal_id == temporal_id,
                "the unit header");
        const std::vector<uint8_t> rbsp(chunk.begin() + 1, chunk.end());
        h265_slice slice;
        const h265_slice_read read = read_h265_slice_header(nal, rbsp.data(), rbsp.size(), *sets, &slice);
        h265_slice second;
        require(read_h265_slice_header(nal, rbsp.data(), rbsp.size(), *sets, &second) == read,
                "a slice read twice, two results");
        if (read == H265_SLICE_NO_PARAMETERS) {
          require(slice.pps_id >= 0 && slice.pps_id < H265_MAX_PPS, "the PPS id of a slice without its sets");
        }
        if (read != H265_SLICE_READ) break;
        check_slice(slice, *sets);
        require(same_slice(slice, second), "a slice read twice, two slices");
        if (!slice.first_slice_segment_in_pic) break;
        const h265_sps& sps = sets->sps[sets->pps[slice.pps_id].sps_id];
        active = &sps;
        const bool no_rasl_output = h265_is_idr(type) || h265_is_bla(type) || first_picture || after_end_of_sequence;
        first_picture = false;
        after_end_of_sequence = false;
        const h265_poc_state previous = state;
        int32_t poc = INT32_MIN + 7;
        const bool known = decode_h265_poc(&state, slice, sps, no_rasl_output, &poc);
        require(known || poc == INT32_MIN + 7, "a POC not known but written");
        check_poc(previous, state, slice, sps, no_rasl_output, known, poc);
        break;
      }
      case 4:
        check_sei(chunk.data(), chunk.size(), chunk.size() * (kind / 6) / 42, active);
        break;
      default:
        after_end_of_sequence = true;
        break;
    }
  }
  return 0;
}
