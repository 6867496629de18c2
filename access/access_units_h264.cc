// The H.264 rules of the access-unit reader (7.4.1.2.3, 7.4.1.2.4): units
// after a picture are held until the next slice tells by its header
// whether a new primary picture, and so a new access unit, begins; the
// parameter sets and SEI are read at their ends, an SEI's picture timing
// at its picture, by the picture's SPS.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "access_units_codec.h"

namespace annexb::reader_parts {

namespace {

int unit_type(const access_unit_reader* r) {
  return r->head_len > static_cast<size_t>(r->prefix_len) ? r->head[r->prefix_len] & 0x1F : -1;
}

bool is_slice(int type) { return type == H264_SLICE || type == H264_PARTITION_A || type == H264_IDR_SLICE; }

// VCL units that never begin a picture: data partitions B and C, and the
// extension slices of other layers and views.
bool never_begins_picture(int type) {
  return type == H264_PARTITION_B || type == H264_PARTITION_C || type == H264_SLICE_EXTENSION ||
         type == H264_SLICE_DEPTH_EXTENSION;
}

// Units that belong to the access unit of the picture before them unless a
// unit that may begin a new one came between: end of sequence and of
// stream, filler data, SPS extensions, auxiliary slices.
bool follows_picture_before(int type) {
  return (type >= H264_END_OF_SEQUENCE && type <= H264_SPS_EXTENSION) || type == H264_AUXILIARY_SLICE;
}

bool may_begin_access_unit(int type) {
  return type == H264_SEI || type == H264_SPS || type == H264_PPS || type == H264_AUD ||
         (type >= H264_PREFIX && type <= H264_RESERVED_18);
}

// What the SEI units of one access unit say together: each kind of
// message as the last unit to hold one has it.
void take_sei(h264_sei* into, const h264_sei& sei) {
  if (sei.has_recovery_point) {
    into->has_recovery_point = true;
    into->recovery_frame_cnt = sei.recovery_frame_cnt;
  }
  if (sei.has_pic_timing) {
    into->has_pic_timing = true;
    into->pic_timing_len = sei.pic_timing_len;
    std::memcpy(into->pic_timing, sei.pic_timing, sizeof into->pic_timing);
  }
}

// What the picture's first slice, its SPS and its SEI say of its output and
// timing.
void tell_output(const h264_slice& slice, const h264_sps& sps, const h264_sei& sei, picture_info* picture) {
  picture->mbaff = sps.mb_adaptive_frame_field && !slice.field_pic;
  picture->mmco5 = slice.mmco5;
  picture->no_output_of_prior_pics = slice.no_output_of_prior_pics;
  picture->pic_struct = h264_pic_struct(sei, sps);
  const h264_output_bounds bounds = h264_output_bounds_of(sps);
  picture->reorder = bounds.reorder;
  picture->dpb_size = bounds.dpb_size;
  // A rate only where it is fixed, and given whole.
  const h264_vui& vui = sps.vui;
  if (vui.timing_info_present && vui.fixed_frame_rate && vui.num_units_in_tick != 0 && vui.time_scale != 0) {
    picture->num_units_in_tick = vui.num_units_in_tick;
    picture->time_scale = vui.time_scale;
  }
}

picture_structure structure_of(const h264_slice& slice) {
  return !slice.field_pic ? STRUCTURE_FRAME : slice.bottom_field ? STRUCTURE_BOTTOM_FIELD : STRUCTURE_TOP_FIELD;
}

void tell_slice(const access_unit_reader* r, h264_slice_read read, const h264_slice& slice, const h264_sps* sps) {
  if (read == H264_SLICE_READ && r->client.slice != nullptr) r->client.slice(r->client.ctx, slice, *sps);
}

}  // namespace

size_t h264_kept_at_end(const unit_info& unit) {
  if (unit.type == H264_SPS || unit.type == H264_PPS) return PARAMETER_SET_MAX;
  return unit.type == H264_SEI ? UNIT_HEAD_MAX : 0;
}

// At the end of a parameter set or SEI: what it says, read as far as it was
// kept (access_units.h). An SEI's messages wait for its picture, whose SPS
// tells the picture timing's fields apart: in its held record, or, handed
// on before the first picture, in the state.
void h264_read_unit(access_unit_reader* r) {
  const int type = r->unit.type;
  const size_t kept = h264_kept_at_end(r->unit);
  if (kept == 0) return;
  uint8_t* const rbsp = r->rbsp;
  const size_t len = unit_rbsp(r, 1, rbsp, PARAMETER_SET_MAX);
  const bool whole = r->head_len < kept;
  if (type == H264_SPS) r->unit.sps_id = read_h264_sps(rbsp, len, r->h264.parameters);
  if (type == H264_PPS) r->unit.pps_id = read_h264_pps(rbsp, len, r->h264.parameters);
  if (type != H264_SEI) return;
  h264_sei sei{};
  // Cut off before a recovery point: one may lie past what was kept.
  if (read_h264_sei(rbsp, len, whole, &sei) == H264_SEI_CUT_OFF && !sei.has_recovery_point) r->findings.cut_off_sei++;
  if (r->role == ROLE_HELD) {
    r->held_units[r->held_count - 1].sei = sei;
  } else {
    take_sei(&r->h264.sei_streamed, sei);
  }
}

// The slice's header is in: whether it begins a new primary picture, and so
// where the access unit begins; then what is held goes.
void h264_decide_slice(access_unit_reader* r) {
  h264_reader_state& s = r->h264;
  uint8_t rbsp[SLICE_HEAD_MAX];  // a slice keeps no more
  const size_t len = unit_rbsp(r, 1, rbsp, sizeof rbsp);
  h264_slice slice{};
  const uint8_t header_byte = r->head[r->prefix_len];
  const h264_slice_read read = read_h264_slice_header(header_byte, rbsp, len, *s.parameters, &slice);
  bool new_picture = !s.have_picture;
  const h264_sps* sps = nullptr;
  if (read == H264_SLICE_READ) {
    sps = &s.parameters->sps[s.parameters->pps[slice.pps_id].sps_id];
    new_picture =
        slice.redundant_pic_cnt == 0 && (new_picture || begins_new_h264_picture(s.previous_slice, slice, *sps));
  } else {
    // Nothing to read it by (a stream cut from another), or a header that
    // does not parse: the short rule.
    count_unread_slice(r, read == H264_SLICE_NO_PARAMETERS);
    if (read == H264_SLICE_BROKEN) {
      slice = h264_slice{};
      slice.nal_ref_idc = header_byte >> 5 & 3;
      slice.nal_unit_type = header_byte & 0x1F;
    }
    new_picture = new_picture || slice.first_mb_in_slice == 0;
  }
  r->unit.primary_slice = read != H264_SLICE_READ || slice.redundant_pic_cnt == 0;
  r->unit.slice_type = r->unit.primary_slice && read != H264_SLICE_BROKEN ? slice.slice_type : -1;
  if (!new_picture) {
    release_into_previous_access_unit(r);
    if (!stopped(r) && r->unit.primary_slice) tell_slice(r, read, slice, sps);
    return;
  }
  // The access unit begins at the first held unit that may begin one, or at
  // this slice; the first picture's is the first access unit, begun with
  // the stream.
  const size_t begins = r->first_may_begin;
  picture_info picture = unknown_picture();
  h264_sei sei = s.sei_streamed;
  for (size_t i = begins; i < r->held_count; i++) {
    const unit_info& held = r->held_units[i].info;
    take_sei(&sei, r->held_units[i].sei);
    picture.carries_pps = picture.carries_pps || (held.pps_id >= 0 && held.pps_id == slice.pps_id);
    picture.carries_sps = picture.carries_sps || (held.sps_id >= 0 && read == H264_SLICE_READ &&
                                                  held.sps_id == s.parameters->pps[slice.pps_id].sps_id);
  }
  picture.header_read = read == H264_SLICE_READ;
  picture.type_known = read != H264_SLICE_BROKEN;
  picture.slice_type = slice.slice_type;
  picture.idr = slice.nal_unit_type == H264_IDR_SLICE;
  picture.structure = picture.header_read ? structure_of(slice) : STRUCTURE_UNKNOWN;
  picture.frame_num = slice.frame_num;
  if (sei.has_recovery_point) {
    picture.recovery_point = true;
    picture.recovery_frame_cnt = static_cast<int>(sei.recovery_frame_cnt);
  }
  picture.pps_id = read != H264_SLICE_BROKEN ? slice.pps_id : -1;
  picture.sps_id = read == H264_SLICE_READ ? s.parameters->pps[slice.pps_id].sps_id : -1;
  // A field of the other parity and the same frame_num after a first field
  // completes the pair, unless it is an IDR picture: the second field of a
  // complementary field pair never is one (an IDR field after an IDR field
  // is a picture of its own, which marks the first unused).
  picture.completes_pair = read == H264_SLICE_READ && s.previous_was_first_field && slice.field_pic &&
                           slice.bottom_field != s.previous_slice.bottom_field &&
                           slice.frame_num == s.previous_slice.frame_num && slice.nal_unit_type != H264_IDR_SLICE;
  picture.ticks_per_picture = 2;
  if (read == H264_SLICE_READ) {
    h264_picture_order order{};
    picture.poc_known = decode_h264_picture_order(&s.poc, slice, *sps, &order);
    picture.poc = order.poc;
    picture.top_poc = order.top;
    picture.bottom_poc = order.bottom;
    tell_output(slice, *sps, sei, &picture);
  }
  hand_on_held(r, 0, begins);
  if (s.have_picture) {
    const unit_info& first = begins < r->held_count ? r->held_units[begins].info : r->unit;
    begin_access_unit(r, first.number, first.offset, &picture);
  }
  hand_on_held(r, begins, r->held_count);
  let_go_of_held(r);
  if (stopped(r)) return;
  s.sei_streamed = {};
  s.previous_was_first_field = read == H264_SLICE_READ && slice.field_pic && !picture.completes_pair;
  s.have_picture = true;
  s.previous_slice = slice;
  r->client.picture(r->client.ctx, picture);
  tell_slice(r, read, slice, sps);
}

// A slice waits for its header; after a picture, a unit that may begin an
// access unit is held until the next slice tells, and one of the picture
// before lets go of what is held in front of it.
void h264_decide_role(access_unit_reader* r) {
  const int type = unit_type(r);
  r->unit.type = type;
  if (is_slice(type)) {
    r->role = ROLE_SLICE;
    return;
  }
  if (r->h264.have_picture) {
    const bool of_the_picture_before = never_begins_picture(type) ||
                                       (follows_picture_before(type) && r->first_may_begin == r->held_count);
    if (!of_the_picture_before) {
      hold_unit(r, may_begin_access_unit(type));
      return;
    }
    // It belongs to the access unit of the picture before, and so does all
    // that is held in front of it.
    release_into_previous_access_unit(r);
  }
  stream_unit(r);
}

// A header that parsed as far as dec_ref_pic_marking, or that has no
// parameter sets to be read by, reads the same with more bytes.
bool h264_slice_head_whole(const access_unit_reader* r) {
  uint8_t rbsp[SLICE_HEAD_MAX];  // a slice keeps no more
  const size_t len = unit_rbsp(r, 1, rbsp, sizeof rbsp);
  h264_slice slice{};
  const h264_slice_read read = read_h264_slice_header(r->head[r->prefix_len], rbsp, len, *r->h264.parameters, &slice);
  return read == H264_SLICE_NO_PARAMETERS || (read == H264_SLICE_READ && slice.references.references_read);
}

}  // namespace annexb::reader_parts
