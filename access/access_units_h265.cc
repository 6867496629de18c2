// The H.265 rules of the access-unit reader (7.4.2.4.4): each unit's two
// header bytes say whether it begins an access unit, a slice segment's
// first_slice_segment_in_pic_flag whether it begins a picture, so nothing
// is held; the layer 0 parameter sets and prefix SEI are read at their
// ends, and the picture order count as 8.3.1 gives it.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "access_units_codec.h"

namespace annexb::reader_parts {

namespace {

// The units that, after a layer 0 VCL unit, begin an access unit.
bool may_begin_access_unit(int type) {
  return (type >= H265_VPS && type <= H265_AUD) || type == H265_PREFIX_SEI ||
         (type >= H265_RSV_NVCL41 && type <= H265_RSV_NVCL44) || (type >= H265_UNSPEC48 && type <= H265_UNSPEC55);
}

// H.264's numbers for H.265's slice_type (0 B, 1 P, 2 I).
int h264_slice_type_of_h265(int type) { return type == 0 ? 1 : type == 1 ? 0 : 2; }

// The unit's two header bytes as far as they were kept; false when it
// holds fewer.
bool read_nal_header(const access_unit_reader* r, h265_nal_header* nal) {
  const auto at = static_cast<size_t>(r->prefix_len);
  return read_h265_nal_header(r->head + at, r->head_len - at, nal);
}

// Begins an access unit with the unit being read, and forgets what the
// units of the one before said of its picture.
void begin_with_unit(access_unit_reader* r) {
  begin_access_unit(r, r->unit.number, r->unit.offset, nullptr);
  h265_reader_state& s = r->h265;
  s.vcl_in_access_unit = false;
  s.pic_struct = -1;
  s.recovery_point = false;
  s.sei_cut_off = false;
  s.vps_read = 0;
  s.sps_read = 0;
  s.pps_read = 0;
}

// The structure of a picture: fields when the VUI says so, each of the
// parity its picture timing SEI gives.
picture_structure structure_of(const h265_sps& sps, int pic_struct) {
  if (!sps.field_seq) return STRUCTURE_FRAME;
  switch (pic_struct) {
    case 1: case 9: case 11:
      return STRUCTURE_TOP_FIELD;
    case 2: case 10: case 12:
      return STRUCTURE_BOTTOM_FIELD;
    default:
      return STRUCTURE_UNKNOWN;
  }
}

// What the SPS says, at its highest sub-layer, of the picture's output and
// timing; the rate from its VPS when its VUI has none.
void tell_output(const h265_sps& sps, const h265_parameter_sets& sets, picture_info* picture) {
  const int highest = sps.max_sub_layers - 1;
  const h265_sub_layer_ordering& o = sps.ordering[highest];
  picture->reorder = o.max_num_reorder_pics;
  picture->dpb_size = o.max_dec_pic_buffering;
  // SpsMaxLatencyPictures, held to 32 bits: the increase goes to 2^32 - 2.
  const uint64_t latency = uint64_t{static_cast<uint32_t>(o.max_num_reorder_pics)} + o.max_latency_increase_plus1 - 1;
  picture->max_latency_pictures =
      o.max_latency_increase_plus1 == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(latency, UINT32_MAX));
  const h265_vps& vps = sets.vps[sps.vps_id];
  const h265_vui_timing& timing = sps.timing;
  if (timing.timing_info_present && timing.num_units_in_tick != 0 && timing.time_scale != 0) {
    picture->num_units_in_tick = timing.num_units_in_tick;
    picture->time_scale = timing.time_scale;
  } else if (vps.valid && vps.timing_info_present && vps.num_units_in_tick != 0 && vps.time_scale != 0) {
    picture->num_units_in_tick = vps.num_units_in_tick;
    picture->time_scale = vps.time_scale;
  }
  const h265_sub_layer_timing& rate = timing.sub_layer_timing[highest];
  if (timing.hrd_present && rate.fixed_pic_rate_within_cvs) {
    picture->ticks_per_picture = static_cast<int>(rate.elemental_duration_in_tc);
  }
}

}  // namespace

size_t h265_kept_at_end(const unit_info& unit) {
  if (unit.layer != 0) return 0;
  if (unit.type == H265_VPS || unit.type == H265_SPS || unit.type == H265_PPS) return PARAMETER_SET_MAX;
  return unit.type == H265_PREFIX_SEI ? UNIT_HEAD_MAX : 0;
}

// At the end of a layer 0 parameter set or prefix SEI: what it says, read
// as far as it was kept (access_units.h); an SEI with the SPS in force.
void h265_read_unit(access_unit_reader* r) {
  h265_reader_state& s = r->h265;
  // After an end of sequence the next IRAP picture starts afresh.
  if (r->unit.type == H265_EOS && r->unit.layer == 0) s.no_rasl_output = true;
  const size_t kept = h265_kept_at_end(r->unit);
  if (kept == 0) return;
  uint8_t* const rbsp = r->rbsp;
  const size_t len = unit_rbsp(r, 2, rbsp, PARAMETER_SET_MAX);
  const bool whole = r->head_len < kept;
  switch (r->unit.type) {
    case H265_VPS:
      r->unit.vps_id = read_h265_vps(rbsp, len, s.sets);
      if (r->unit.vps_id >= 0) s.vps_read = static_cast<uint16_t>(s.vps_read | 1u << r->unit.vps_id);
      break;
    case H265_SPS:
      r->unit.sps_id = read_h265_sps(rbsp, len, s.sets);
      if (r->unit.sps_id >= 0) {
        s.sps_in_force = r->unit.sps_id;
        s.sps_read = static_cast<uint16_t>(s.sps_read | 1u << r->unit.sps_id);
      }
      break;
    case H265_PPS:
      r->unit.pps_id = read_h265_pps(rbsp, len, s.sets);
      if (r->unit.pps_id >= 0) s.pps_read |= uint64_t{1} << r->unit.pps_id;
      break;
    default: {
      const h265_sps* sps = s.sps_in_force >= 0 ? &s.sets->sps[s.sps_in_force] : nullptr;
      h265_sei sei{};
      // A message cut off matters only when the picture then has no
      // picture timing (told at the picture).
      if (read_h265_sei(rbsp, len, whole, sps != nullptr && sps->valid ? sps : nullptr, &sei) == H265_SEI_CUT_OFF) {
        s.sei_cut_off = true;
      }
      if (sei.has_pic_struct) s.pic_struct = sei.pic_struct;
      if (sei.has_recovery_point && !s.recovery_point) {
        s.recovery_point = true;
        s.recovery_poc_cnt = sei.recovery_poc_cnt;
      }
      break;
    }
  }
}

// A VCL unit's header is in: a layer 0 slice segment that begins a picture
// begins an access unit too when a picture came before in the access unit
// being read, and its picture is told.
void h265_decide_slice(access_unit_reader* r) {
  h265_reader_state& s = r->h265;
  h265_nal_header nal{};
  read_nal_header(r, &nal);
  uint8_t rbsp[SLICE_HEAD_MAX];  // a slice keeps no more
  const size_t len = unit_rbsp(r, 2, rbsp, sizeof rbsp);
  h265_slice slice{};
  const h265_slice_read read = read_h265_slice_header(nal, rbsp, len, *s.sets, &slice);
  // first_slice_segment_in_pic_flag is the first bit after the header.
  const bool first = len > 0 && (rbsp[0] & 0x80) != 0;
  const bool independent = read == H265_SLICE_READ && !slice.dependent_slice_segment;
  if (independent) s.slice_type = h264_slice_type_of_h265(slice.slice_type);
  r->unit.primary_slice = nal.layer_id == 0;
  r->unit.slice_type = nal.layer_id == 0 && read == H265_SLICE_READ ? s.slice_type : -1;
  if (nal.layer_id != 0) return;
  if (!first) {
    s.vcl_in_access_unit = true;
    return;
  }
  if (s.vcl_in_access_unit) begin_with_unit(r);
  s.vcl_in_access_unit = true;
  picture_info picture = unknown_picture();
  picture.h265_type = nal.type;
  picture.temporal_id = nal.temporal_id;
  picture.idr = h265_is_idr(nal.type);
  picture.header_read = read == H265_SLICE_READ;
  picture.type_known = picture.header_read;
  picture.slice_type = picture.header_read ? s.slice_type : 0;
  picture.pps_id = read != H265_SLICE_BROKEN ? slice.pps_id : -1;
  picture.carries_pps = picture.pps_id >= 0 && (s.pps_read >> picture.pps_id & 1) != 0;
  picture.pic_struct = s.pic_struct;
  picture.recovery_point = s.recovery_point;
  picture.recovery_poc_cnt = s.recovery_poc_cnt;
  // no_output_of_prior_pics_flag comes before the parameter sets matter.
  picture.no_output_of_prior_pics = read != H265_SLICE_BROKEN && slice.no_output_of_prior_pics;
  const bool irap = h265_is_irap(nal.type);
  // NoRaslOutputFlag: an IDR or BLA picture, or a CRA picture that is the
  // first or follows an EOS.
  const bool no_rasl_output = irap && (h265_is_idr(nal.type) || h265_is_bla(nal.type) || s.no_rasl_output);
  if (irap) s.rasl_dropped = no_rasl_output;
  // PicOutputFlag (8.1.3); pic_output_flag is 1 where not read.
  picture.pic_output = !(h265_is_rasl(nal.type) && s.rasl_dropped) && (!picture.header_read || slice.pic_output);
  const h265_sps* segment_sps = nullptr;
  if (picture.header_read) {
    const int sps_id = s.sets->pps[slice.pps_id].sps_id;
    const h265_sps& sps = s.sets->sps[sps_id];
    segment_sps = &sps;
    picture.sps_id = sps_id;
    picture.vps_id = sps.vps_id;
    picture.carries_sps = (s.sps_read >> sps_id & 1) != 0;
    picture.carries_vps = (s.vps_read >> sps.vps_id & 1) != 0;
    s.sps_in_force = sps_id;
    picture.structure = structure_of(sps, s.pic_struct);
    if (sps.field_seq && s.pic_struct < 0 && s.sei_cut_off) r->findings.cut_off_sei++;
    // An IRAP picture whose header is not read leaves the next one to start
    // afresh.
    if (irap) s.no_rasl_output = false;
    picture.no_rasl_output = no_rasl_output;
    int32_t poc = 0;
    picture.poc_known = decode_h265_poc(&s.poc, slice, sps, no_rasl_output, &poc);
    picture.poc = poc;
    tell_output(sps, *s.sets, &picture);
  } else {
    count_unread_slice(r, read == H265_SLICE_NO_PARAMETERS);
  }
  r->client.picture(r->client.ctx, picture);
  if (segment_sps != nullptr && r->client.first_h265_segment != nullptr) {
    r->client.first_h265_segment(r->client.ctx, slice, *segment_sps);
  }
}

// The unit's two header bytes are in: whether it begins an access unit; a
// VCL unit waits for its slice segment header.
void h265_decide_role(access_unit_reader* r) {
  h265_nal_header nal{};
  const bool header = read_nal_header(r, &nal);
  r->unit.type = header ? nal.type : -1;
  r->unit.layer = header ? nal.layer_id : 0;
  if (header && h265_is_vcl(nal.type)) {
    r->role = ROLE_SLICE;
    return;
  }
  if (header && nal.layer_id == 0 && may_begin_access_unit(nal.type) && r->h265.vcl_in_access_unit) {
    begin_with_unit(r);
  }
  stream_unit(r);
}

// Read, and not read for want of parameter sets, alike stop short of the
// end of what is kept; a broken header may only be cut off.
bool h265_slice_head_whole(const access_unit_reader* r) {
  h265_nal_header nal{};
  read_nal_header(r, &nal);
  uint8_t rbsp[SLICE_HEAD_MAX];  // a slice keeps no more
  const size_t len = unit_rbsp(r, 2, rbsp, sizeof rbsp);
  h265_slice slice{};
  return read_h265_slice_header(nal, rbsp, len, *r->h265.sets, &slice) != H265_SLICE_BROKEN;
}

}  // namespace annexb::reader_parts
