// libFuzzer target: the H.264 header readers on arbitrary RBSPs.
// Input layout: chunks of a kind byte, a length byte and that many bytes
// (fewer at the end of the input). The kind byte % 6 says what they are:
// 0 an SPS, 1 a PPS, 2 a slice (its first byte gives nal_ref_idc, bits 5
// and 6, and IDR or not, bit 0), 3 and 4 an SEI (read whole, and as the
// first bytes of a longer unit, cut at (kind byte / 6) / 42 of its length),
// 5 payload bytes to unescape. Parameter sets
// stay for the chunks after them; each slice that begins a primary
// picture has its POC decoded. Each chunk is copied to a buffer of its own
// size, so that reading past it is a memory error.
//
// Besides crashes and undefined behaviour, what the readers say must hold
// together; anything else aborts:
// - a parameter set read lies within the ranges the standard gives its
//   fields, and one not read leaves the sets as they were; the output
//   bounds hold reorder <= dpb_size <= 16 (or both -1);
// - a slice read has its fields within range, and those the header does
//   not hold at 0; it begins no new picture against itself;
// - a POC decoded lies in 32 bits, and the POC state's counts always do;
// - the reference model stays within a DPB, and its lists name what it
//   holds;
// - an SEI read whole is never cut off, and the messages its first bytes
//   hold are those of the whole unit; a pic_struct lies in 0 to 8, read
//   from a picture timing message under pic_struct_present_flag;
// - unescaping never grows the bytes, takes back the escaping that the unit
//   writers do, and gives an escaped payload back when escaped again.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "h264_references.h"
#include "h264_syntax.h"
#include "h264_units.h"

namespace {

using namespace annexb;

void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void require(bool holds, const char* what) {
  if (!holds) fail(what);
}

bool in_32_bits(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

void check_sps(const h264_sps& s) {
  require(s.valid, "SPS read but not valid");
  require(s.chroma_format_idc >= 0 && s.chroma_format_idc <= 3, "chroma_format_idc");
  require(!s.separate_colour_plane || s.chroma_format_idc == 3, "separate_colour_plane_flag without 4:4:4");
  require(s.log2_max_frame_num >= 4 && s.log2_max_frame_num <= 16, "log2_max_frame_num");
  require(s.poc_type >= 0 && s.poc_type <= 2, "pic_order_cnt_type");
  if (s.poc_type == 0) require(s.log2_max_poc_lsb >= 4 && s.log2_max_poc_lsb <= 16, "log2_max_pic_order_cnt_lsb");
  require(s.num_ref_frames_in_poc_cycle >= 0 && s.num_ref_frames_in_poc_cycle < H264_MAX_POC_CYCLE,
          "num_ref_frames_in_pic_order_cnt_cycle");
  for (int i = 0; i < s.num_ref_frames_in_poc_cycle; i++) {
    require(s.offset_for_ref_frame[i] != INT32_MIN, "offset_for_ref_frame beyond se(v)");
  }
  require(s.pic_width_in_mbs >= 1 && s.pic_height_in_map_units >= 1, "picture size");
  require(!s.mb_adaptive_frame_field || !s.frame_mbs_only, "mb_adaptive_frame_field_flag where frames only");
  const h264_vui& v = s.vui;
  require(v.timing_info_present || (v.num_units_in_tick == 0 && v.time_scale == 0 && !v.fixed_frame_rate),
          "timing without timing_info");
  if (v.cpb_dpb_delays_present) {
    require(v.cpb_removal_delay_length >= 1 && v.cpb_removal_delay_length <= 32 && v.dpb_output_delay_length >= 1 &&
                v.dpb_output_delay_length <= 32,
            "the HRD's delay lengths");
  } else {
    require(v.cpb_removal_delay_length == 0 && v.dpb_output_delay_length == 0, "delay lengths without an HRD");
  }
  require((v.max_num_reorder_frames < 0) == (v.max_dec_frame_buffering < 0), "half a bitstream restriction");
  require(v.max_num_reorder_frames >= -1 && v.max_num_reorder_frames <= v.max_dec_frame_buffering &&
              v.max_dec_frame_buffering <= 16,
          "max_num_reorder_frames and max_dec_frame_buffering");
  const int max_dpb_frames = h264_max_dpb_frames(s);
  require(max_dpb_frames >= -1 && max_dpb_frames <= 16, "MaxDpbFrames");
  const h264_output_bounds bounds = h264_output_bounds_of(s);
  require((bounds.reorder < 0) == (bounds.dpb_size < 0) && bounds.reorder >= -1 && bounds.reorder <= bounds.dpb_size &&
              bounds.dpb_size <= 16,
          "the output bounds");
  require(bounds.dpb_size < 0 || v.max_dec_frame_buffering >= 0 || bounds.dpb_size == 0 ||
              bounds.dpb_size >= s.max_num_ref_frames,
          "an inferred DPB smaller than max_num_ref_frames");
}

void check_pps(const h264_pps& p) {
  require(p.valid, "PPS read but not valid");
  require(p.sps_id >= 0 && p.sps_id < H264_MAX_SPS, "the PPS's seq_parameter_set_id");
  require(p.num_ref_idx_l0_default >= 1 && p.num_ref_idx_l0_default <= 32, "num_ref_idx_l0_default_active_minus1");
  require(p.num_ref_idx_l1_default >= 1 && p.num_ref_idx_l1_default <= 32, "num_ref_idx_l1_default_active_minus1");
  require(p.weighted_bipred_idc >= 0 && p.weighted_bipred_idc <= 2, "weighted_bipred_idc");
}

void check_slice(const h264_slice& s, uint8_t header, const h264_parameter_sets& sets) {
  require(s.nal_ref_idc == (header >> 5 & 3) && s.nal_unit_type == (header & 0x1F), "the header byte");
  require(s.slice_type >= 0 && s.slice_type < 5, "slice_type");
  require(s.pps_id >= 0 && s.pps_id < H264_MAX_PPS, "the slice's pic_parameter_set_id");
  const h264_pps& pps = sets.pps[s.pps_id];
  require(pps.valid && sets.sps[pps.sps_id].valid, "a slice read without its parameter sets");
  const h264_sps& sps = sets.sps[pps.sps_id];
  const bool idr = s.nal_unit_type == H264_IDR_SLICE;
  require(s.frame_num < 1u << sps.log2_max_frame_num, "frame_num");
  require(!s.field_pic || !sps.frame_mbs_only, "field_pic_flag where frames only");
  require(!s.bottom_field || s.field_pic, "bottom_field_flag without field_pic_flag");
  const uint64_t map_units = uint64_t{sps.pic_width_in_mbs} * sps.pic_height_in_map_units;
  const uint64_t mbs = !sps.frame_mbs_only && !s.field_pic ? 2 * map_units : map_units;
  require(s.first_mb_in_slice < mbs, "first_mb_in_slice");
  require(s.colour_plane_id >= 0 && s.colour_plane_id <= (sps.separate_colour_plane ? 2 : 0), "colour_plane_id");
  require(s.idr_pic_id <= (idr ? 65535u : 0u), "idr_pic_id");
  const bool both_fields = pps.bottom_field_pic_order_in_frame_present && !s.field_pic;
  if (sps.poc_type == 0) {
    require(s.poc_lsb < 1u << sps.log2_max_poc_lsb, "pic_order_cnt_lsb");
  } else {
    require(s.poc_lsb == 0, "pic_order_cnt_lsb without POC type 0");
  }
  require(s.delta_poc_bottom == 0 || (sps.poc_type == 0 && both_fields), "delta_pic_order_cnt_bottom");
  const bool deltas = sps.poc_type == 1 && !sps.delta_pic_order_always_zero;
  require(s.delta_poc[0] == 0 || deltas, "delta_pic_order_cnt[0]");
  require(s.delta_poc[1] == 0 || (deltas && both_fields), "delta_pic_order_cnt[1]");
  require(s.redundant_pic_cnt <= (pps.redundant_pic_cnt_present ? 127u : 0u), "redundant_pic_cnt");
  require(!s.mmco5 || (s.nal_ref_idc != 0 && !idr), "MMCO 5 outside adaptive marking");
  require(!begins_new_h264_picture(s, s, sps), "a slice begins a new picture after itself");
  const h264_slice_references& refs = s.references;
  const int lists = s.slice_type == 1 ? 2 : s.slice_type == 0 || s.slice_type == 3 ? 1 : 0;
  // A header cut short may hold a PPS's default of up to 32 for a frame.
  const int most = s.field_pic || !refs.references_read ? 32 : 16;
  for (int list = 0; list < 2; list++) {
    const int active = refs.num_ref_idx_active[list];
    require(list < lists ? active >= 1 && active <= most : active == 0, "num_ref_idx_active");
    require(refs.modification_count[list] >= 0 && refs.modification_count[list] <= active,
            "more list modifications than references");
    for (int k = 0; k < refs.modification_count[list]; k++) {
      require(refs.modifications[list][k].idc <= 2, "modification_of_pic_nums_idc");
    }
  }
  require(refs.mmco_count >= 0 && refs.mmco_count <= H264_MAX_MMCOS, "memory management operations");
  require(refs.mmco_count == 0 || (refs.adaptive_marking && s.nal_ref_idc != 0 && !idr),
          "operations without adaptive marking");
  bool five = false;
  for (int k = 0; k < refs.mmco_count; k++) {
    require(refs.mmcos[k].op >= 1 && refs.mmcos[k].op <= 6, "memory_management_control_operation");
    five = five || refs.mmcos[k].op == 5;
  }
  require(!five || s.mmco5, "an MMCO 5 read but not said");
  require(!refs.long_term_reference || (idr && s.nal_ref_idc != 0), "long_term_reference_flag outside an IDR picture");
  require(!s.no_output_of_prior_pics || (idr && s.nal_ref_idc != 0),
          "no_output_of_prior_pics_flag outside an IDR picture");
}

// The reference model after a picture: within a DPB, each store holding a
// reference field it decoded; each list entry a store it holds, or none.
void check_references(const h264_reference_model& model, const h264_reference_lists& lists) {
  require(model.frame_count >= 0 && model.frame_count <= H264_MAX_REFERENCE_FRAMES,
          "more reference frames than a DPB holds");
  for (int i = 0; i < model.frame_count; i++) {
    const h264_reference_frame& f = model.frames[i];
    require((f.short_term | f.long_term) != 0, "a frame store with no reference field");
    require(((f.short_term | f.long_term) & ~f.present) == 0, "a reference field not decoded");
    require((f.short_term & f.long_term) == 0, "a field short-term and long-term at once");
  }
  require(model.first_field < model.frame_count, "the first field's store");
  for (int list = 0; list < 2; list++) {
    require(lists.count[list] >= 0 && lists.count[list] <= H264_MAX_LIST_REFERENCES, "a list's length");
    for (int i = 0; i < lists.count[list]; i++) {
      const h264_reference_entry& e = lists.entries[list][i];
      require(e.frame >= -1 && e.frame < model.frame_count, "a list entry outside the model");
      uint64_t pictures[2];
      uint8_t tags[2];
      require(h264_entry_pictures(model, e, pictures, tags) <= 2, "an entry of more than two pictures");
    }
  }
}

void check_poc_state(const h264_poc_state& state) {
  require(in_32_bits(state.prev_poc_msb) && in_32_bits(state.prev_poc_lsb) && in_32_bits(state.prev_frame_num_offset) &&
              in_32_bits(state.prev_ref_top_after_mmco5),
          "a POC state count beyond 32 bits");
}

void check_sei(const uint8_t* data, size_t len, size_t cut, const h264_parameter_sets& sets) {
  // The chunk with the stop bit after it, whole; and its first bytes.
  std::vector<uint8_t> whole(data, data + len);
  whole.push_back(0x80);
  h264_sei all{};
  require(read_h264_sei(whole.data(), whole.size(), true, &all) != H264_SEI_CUT_OFF, "a whole SEI cut off");
  require(!all.has_recovery_point || all.recovery_frame_cnt <= 65535, "recovery_frame_cnt");
  require(all.pic_timing_len <= (all.has_pic_timing ? H264_PIC_TIMING_HEAD : 0), "the picture timing's head");
  std::vector<uint8_t> first(data, data + cut);
  h264_sei part{};
  read_h264_sei(first.data(), first.size(), false, &part);
  // A message the first bytes hold whole is the one the whole unit holds.
  require(!part.has_recovery_point || (all.has_recovery_point && part.recovery_frame_cnt == all.recovery_frame_cnt),
          "the first bytes of an SEI give another recovery point");
  require(!part.has_pic_timing || (all.has_pic_timing && part.pic_timing_len == all.pic_timing_len &&
                                   std::memcmp(part.pic_timing, all.pic_timing, all.pic_timing_len) == 0),
          "the first bytes of an SEI give another picture timing");
  for (const h264_sps& sps : sets.sps) {
    if (!sps.valid) continue;
    const int pic_struct = h264_pic_struct(all, sps);
    require(pic_struct >= -1 && pic_struct <= 8, "pic_struct");
    require(pic_struct < 0 || (all.has_pic_timing && sps.vui.pic_struct_present), "a pic_struct from nothing");
  }
}

// A payload as the standard allows it: no 00 00 00, 00 00 01 or 00 00 02,
// and each 00 00 03 followed by 00 to 03.
bool escaped_payload(const std::vector<uint8_t>& p) {
  for (size_t i = 0; i + 2 < p.size(); i++) {
    if (p[i] != 0 || p[i + 1] != 0) continue;
    if (p[i + 2] < 3) return false;
    if (p[i + 2] == 3 && (i + 3 >= p.size() || p[i + 3] > 3)) return false;
  }
  return true;
}

std::vector<uint8_t> unescape(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(payload.size() + 8);
  const size_t n = unescape_rbsp(payload.data(), payload.size(), out.data(), out.size());
  require(n <= payload.size(), "unescaping grew the bytes");
  out.resize(n);
  return out;
}

void check_unescape(const std::vector<uint8_t>& bytes) {
  unescape(bytes);
  require(unescape(escape_rbsp(bytes)) == bytes, "unescaping does not take back the escaping");
  if (escaped_payload(bytes)) require(escape_rbsp(unescape(bytes)) == bytes, "an escaped payload not given back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sets = std::make_unique<h264_parameter_sets>();
  auto before = std::make_unique<h264_parameter_sets>();
  h264_poc_state state = start_h264_poc();
  // The reference pictures of the pictures begun, for the model.
  h264_reference_model references;
  start_h264_references(&references);
  uint64_t pictures = 0;
  h264_slice previous{};
  bool have_picture = false;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t kind = data[at];
    const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    // A buffer of the chunk's own size.
    const std::vector<uint8_t> chunk(data + at + 2, data + at + 2 + len);
    at += 2 + len;
    switch (kind % 6) {
      case 0:
      case 1: {
        std::memcpy(before.get(), sets.get(), sizeof *sets);
        const int id = kind % 6 == 0 ? read_h264_sps(chunk.data(), chunk.size(), sets.get())
                                     : read_h264_pps(chunk.data(), chunk.size(), sets.get());
        if (id < 0) {
          require(std::memcmp(before.get(), sets.get(), sizeof *sets) == 0, "a unit not read changed the sets");
        } else if (kind % 6 == 0) {
          require(id < H264_MAX_SPS, "seq_parameter_set_id");
          check_sps(sets->sps[id]);
        } else {
          require(id < H264_MAX_PPS, "pic_parameter_set_id");
          check_pps(sets->pps[id]);
        }
        break;
      }
      case 2: {
        if (chunk.empty()) break;
        const auto header =
            static_cast<uint8_t>((chunk[0] & 0x60) | ((chunk[0] & 1) != 0 ? H264_IDR_SLICE : H264_SLICE));
        const std::vector<uint8_t> rbsp(chunk.begin() + 1, chunk.end());
        h264_slice slice;
        const h264_slice_read read = read_h264_slice_header(header, rbsp.data(), rbsp.size(), *sets, &slice);
        if (read == H264_SLICE_NO_PARAMETERS) {
          require(slice.slice_type >= 0 && slice.slice_type < 5 && slice.pps_id >= 0 && slice.pps_id < H264_MAX_PPS,
                  "the first fields of a slice without its parameter sets");
        }
        if (read != H264_SLICE_READ) break;
        check_slice(slice, header, *sets);
        const h264_sps& sps = sets->sps[sets->pps[slice.pps_id].sps_id];
        if (slice.redundant_pic_cnt != 0 || (have_picture && !begins_new_h264_picture(previous, slice, sps))) break;
        have_picture = true;
        previous = slice;
        h264_picture_order order{INT64_MIN, INT64_MIN, INT64_MIN};
        if (decode_h264_picture_order(&state, slice, sps, &order)) {
          require(in_32_bits(order.poc) && in_32_bits(order.top) && in_32_bits(order.bottom), "a POC beyond 32 bits");
          require(!slice.mmco5 || order.poc == 0, "a picture with MMCO 5 whose POC is not 0");
        } else {
          require(order.poc == INT64_MIN, "a POC not decoded but written");
        }
        check_poc_state(state);
        {
          begin_h264_reference_picture(&references, slice, sps);
          h264_reference_lists lists{};
          build_h264_reference_lists(references, slice, sps, order, &lists);
          check_references(references, lists);
          mark_h264_reference_picture(&references, slice, sps, order, pictures++, 0);
          check_references(references, h264_reference_lists{});
        }
        break;
      }
      case 3:
      case 4:
        check_sei(chunk.data(), chunk.size(), chunk.size() * (kind / 6) / 42, *sets);
        break;
      default:
        check_unescape(chunk);
        break;
    }
  }
  return 0;
}
