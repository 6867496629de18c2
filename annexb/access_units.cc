#include "access_units.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "growable.h"

namespace annexb {

namespace {

int unit_type(const access_unit_reader* r) {
  return r->head_len > static_cast<size_t>(r->prefix_len) ? r->head[r->prefix_len] & 0x1F : -1;
}

bool is_slice(int type) { return type == NAL_SLICE || type == NAL_PARTITION_A || type == NAL_IDR_SLICE; }

// VCL units that never begin a picture: data partitions B and C, and the
// extension slices of other layers and views.
bool never_begins_picture(int type) {
  return type == NAL_PARTITION_B || type == NAL_PARTITION_C || type == NAL_SLICE_EXTENSION ||
         type == NAL_SLICE_DEPTH_EXTENSION;
}

// Units that belong to the access unit of the picture before them unless a
// unit that may begin a new one came between: end of sequence and of
// stream, filler data, SPS extensions, auxiliary slices.
bool follows_picture_before(int type) {
  return (type >= NAL_END_OF_SEQUENCE && type <= NAL_SPS_EXTENSION) || type == NAL_AUXILIARY_SLICE;
}

bool may_begin_access_unit(int type) {
  return type == NAL_SEI || type == NAL_SPS || type == NAL_PPS || type == NAL_AUD ||
         (type >= NAL_PREFIX && type <= NAL_RESERVED_18);
}

bool read_at_end(int type) { return type == NAL_SPS || type == NAL_PPS || type == NAL_SEI; }

bool h265_read_at_end(const unit_info& unit) {
  return unit.layer == 0 && (unit.type == H265_VPS || unit.type == H265_SPS || unit.type == H265_PPS ||
                             unit.type == H265_PREFIX_SEI);
}

// The units that, after a layer 0 VCL unit, begin an H.265 access unit.
bool h265_may_begin_access_unit(int type) {
  return (type >= H265_VPS && type <= H265_AUD) || type == H265_PREFIX_SEI ||
         (type >= H265_RSV_NVCL41 && type <= H265_RSV_NVCL44) || (type >= H265_UNSPEC48 && type <= H265_UNSPEC55);
}

// H.264's numbers for H.265's slice_type (0 B, 1 P, 2 I).
int h264_slice_type_of_h265(int type) { return type == 0 ? 1 : type == 1 ? 0 : 2; }

void fail(access_unit_reader* r, stream_failure kind) {
  if (r->failure->kind == FAIL_NONE) *r->failure = {kind, 0, r->unit_count - 1};
}

bool stopped(const access_unit_reader* r) { return stops_at_once(r->failure->kind); }

void hand_on_zeros(access_unit_reader* r) {
  if (r->pending_zeros > 0) r->client.zeros(r->client.ctx, r->pending_zeros);
  r->pending_zeros = 0;
}

void begin_access_unit(access_unit_reader* r, uint64_t first_unit, uint64_t offset, const picture_info* picture) {
  if (r->access_units > 0) r->client.end_access_unit(r->client.ctx, offset);
  r->h265_vps_read = 0;
  r->h265_sps_read = 0;
  r->h265_pps_read = 0;
  r->client.begin_access_unit(r->client.ctx, r->access_units++, first_unit, offset, picture);
}

// ---- the units held after a picture ------------------------------------

// Bytes held and the records of the units holding them, against
// HELD_BYTES_MAX.
size_t held_charge(const access_unit_reader* r, size_t more_bytes, size_t more_units) {
  return r->held_len + more_bytes + (r->held_count + more_units) * sizeof(held_unit);
}

bool hold_bytes(access_unit_reader* r, const uint8_t* data, uint64_t size) {
  if (size > HELD_BYTES_MAX || held_charge(r, static_cast<size_t>(size), 0) > HELD_BYTES_MAX) {
    fail(r, FAIL_HELD_FULL);
    return false;
  }
  const auto n = static_cast<size_t>(size);
  void* buffer = r->held;
  if (!reserve_items_up_to(&buffer, &r->held_bytes_capacity, r->held_len, n, 1, 4096, HELD_BYTES_MAX)) {
    fail(r, FAIL_NO_MEMORY);
    return false;
  }
  r->held = static_cast<uint8_t*>(buffer);
  if (data != nullptr) {
    std::memcpy(r->held + r->held_len, data, n);
  } else {
    std::memset(r->held + r->held_len, 0, n);
  }
  r->held_len += n;
  r->held_units[r->held_count - 1].len += n;
  return true;
}

void hold_unit(access_unit_reader* r) {
  if (held_charge(r, r->head_len, 1) > HELD_BYTES_MAX) {
    fail(r, FAIL_HELD_FULL);
    return;
  }
  void* units = r->held_units;
  if (!reserve_items_up_to(&units, &r->held_capacity, r->held_count, 1, sizeof(held_unit), 16,
                           HELD_BYTES_MAX / sizeof(held_unit))) {
    fail(r, FAIL_NO_MEMORY);
    return;
  }
  r->held_units = static_cast<held_unit*>(units);
  const bool may_begin = may_begin_access_unit(r->unit.type);
  const bool none_may_begin = r->first_may_begin == r->held_count;
  r->held_units[r->held_count++] = {r->pending_zeros, r->held_len, 0, r->unit, may_begin, -1};
  if (none_may_begin && !may_begin) r->first_may_begin = r->held_count;
  r->pending_zeros = 0;
  r->role = ROLE_HELD;
  hold_bytes(r, r->head, r->head_len);
}

// Hands on held units [from, to).
void hand_on_held(access_unit_reader* r, size_t from, size_t to) {
  const access_unit_client& c = r->client;
  for (size_t i = from; i < to && !stopped(r); i++) {
    const held_unit& u = r->held_units[i];
    if (u.zeros_before > 0) c.zeros(c.ctx, u.zeros_before);
    c.unit_begins(c.ctx, u.info);
    c.unit_bytes(c.ctx, r->held + u.at, u.len, true);
    c.unit_ends(c.ctx, u.info);
  }
}

void let_go_of_held(access_unit_reader* r) {
  r->held_count = 0;
  r->held_len = 0;
  r->first_may_begin = 0;
}

// Hands on the held units as the end of the access unit before them.
void release_into_previous_access_unit(access_unit_reader* r) {
  hand_on_held(r, 0, r->held_count);
  let_go_of_held(r);
}

// ---- reading headers ---------------------------------------------------

// The unit's RBSP as far as it was kept; returns its length.
size_t unit_rbsp(const access_unit_reader* r, uint8_t* rbsp) {
  const auto payload_at = static_cast<size_t>(r->prefix_len) + 1;
  if (r->head_len <= payload_at) return 0;
  return unescape_rbsp(r->head + payload_at, r->head_len - payload_at, rbsp, UNIT_HEAD_MAX);
}

// An H.265 unit's RBSP as far as it was kept, after its two header bytes.
size_t h265_unit_rbsp(const access_unit_reader* r, uint8_t* rbsp) {
  const auto payload_at = static_cast<size_t>(r->prefix_len) + 2;
  if (r->head_len <= payload_at) return 0;
  return unescape_rbsp(r->head + payload_at, r->head_len - payload_at, rbsp, UNIT_HEAD_MAX);
}

// At the end of a layer 0 parameter set or prefix SEI of H.265: what it
// says. A parameter set is read only whole; an SEI as far as it was kept,
// with the SPS in force.
void read_h265_unit_headers(access_unit_reader* r) {
  if (!h265_read_at_end(r->unit)) return;
  uint8_t rbsp[UNIT_HEAD_MAX];
  const size_t len = h265_unit_rbsp(r, rbsp);
  const bool whole = r->head_len < UNIT_HEAD_MAX;
  h265_parameter_sets* sets = r->h265_sets;
  switch (r->unit.type) {
    case H265_VPS:
      if (whole) r->unit.vps_id = read_h265_vps(rbsp, len, sets);
      if (r->unit.vps_id >= 0) r->h265_vps_read = static_cast<uint16_t>(r->h265_vps_read | 1u << r->unit.vps_id);
      break;
    case H265_SPS:
      if (whole) r->unit.sps_id = read_h265_sps(rbsp, len, sets);
      if (r->unit.sps_id >= 0) {
        r->h265_sps_in_force = r->unit.sps_id;
        r->h265_sps_read = static_cast<uint16_t>(r->h265_sps_read | 1u << r->unit.sps_id);
      }
      break;
    case H265_PPS:
      if (whole) r->unit.pps_id = read_h265_pps(rbsp, len, sets);
      if (r->unit.pps_id >= 0) r->h265_pps_read |= uint64_t{1} << r->unit.pps_id;
      break;
    default: {
      const h265_sps* sps = r->h265_sps_in_force >= 0 ? &sets->sps[r->h265_sps_in_force] : nullptr;
      h265_sei sei{};
      // A message cut off matters only when the picture then has no
      // picture timing (told at the picture).
      if (read_h265_sei(rbsp, len, whole, sps != nullptr && sps->valid ? sps : nullptr, &sei) == H265_SEI_CUT_OFF) {
        r->h265_sei_cut_off = true;
      }
      if (sei.has_pic_struct) r->h265_pic_struct = sei.pic_struct;
      break;
    }
  }
}

// At the end of a parameter set or SEI: what it says. Returns an SEI's
// recovery_frame_cnt when it holds a recovery point, else -1. A parameter
// set is read only whole; an SEI as far as it was kept.
int read_unit_headers(access_unit_reader* r) {
  const int type = r->unit.type;
  if (!read_at_end(type)) return -1;
  uint8_t rbsp[UNIT_HEAD_MAX];
  const size_t len = unit_rbsp(r, rbsp);
  const bool whole = r->head_len < UNIT_HEAD_MAX;
  if (type == NAL_SPS && whole) r->unit.sps_id = read_sps(rbsp, len, r->parameters);
  if (type == NAL_PPS && whole) r->unit.pps_id = read_pps(rbsp, len, r->parameters);
  if (type != NAL_SEI) return -1;
  uint32_t recovery_frame_cnt = 0;
  switch (read_sei_recovery_point(rbsp, len, whole, &recovery_frame_cnt)) {
    case SEI_RECOVERY_POINT:
      return static_cast<int>(recovery_frame_cnt);
    case SEI_CUT_OFF:
      r->findings.cut_off_sei++;
      break;
    case SEI_NO_RECOVERY_POINT:
      break;
  }
  return -1;
}

picture_structure structure_of(const h264_slice& slice) {
  return !slice.field_pic ? STRUCTURE_FRAME : slice.bottom_field ? STRUCTURE_BOTTOM_FIELD : STRUCTURE_TOP_FIELD;
}

void tell_slice(const access_unit_reader* r, slice_read read, const h264_slice& slice, const h264_sps* sps) {
  if (read == SLICE_READ && r->client.slice != nullptr) r->client.slice(r->client.ctx, slice, *sps);
}

// The slice's header is in: whether it begins a new primary picture, and so
// where the access unit begins; then what is held goes.
void decide_slice(access_unit_reader* r) {
  uint8_t rbsp[UNIT_HEAD_MAX];
  const size_t len = unit_rbsp(r, rbsp);
  h264_slice slice{};
  const uint8_t header_byte = r->head[r->prefix_len];
  const slice_read read = read_slice_header(header_byte, rbsp, len, *r->parameters, &slice);
  bool new_picture = !r->have_picture;
  const h264_sps* sps = nullptr;
  if (read == SLICE_READ) {
    sps = &r->parameters->sps[r->parameters->pps[slice.pps_id].sps_id];
    new_picture = slice.redundant_pic_cnt == 0 && (new_picture || begins_new_picture(r->previous_slice, slice, *sps));
  } else {
    // Nothing to read it by (a stream cut from another), or a header that
    // does not parse: the short rule.
    if (read == SLICE_NO_PARAMETERS) {
      r->findings.slices_without_parameters++;
    } else {
      r->findings.unreadable_slices++;
      slice = h264_slice{};
      slice.nal_ref_idc = header_byte >> 5 & 3;
      slice.nal_unit_type = header_byte & 0x1F;
    }
    new_picture = new_picture || slice.first_mb_in_slice == 0;
  }
  r->unit.primary_slice = read != SLICE_READ || slice.redundant_pic_cnt == 0;
  r->unit.slice_type = r->unit.primary_slice && read != SLICE_BROKEN ? slice.slice_type : -1;
  if (!new_picture) {
    release_into_previous_access_unit(r);
    if (!stopped(r) && r->unit.primary_slice) tell_slice(r, read, slice, sps);
    return;
  }
  // The access unit begins at the first held unit that may begin one, or at
  // this slice; the first picture's is the first access unit, begun with
  // the stream.
  const size_t begins = r->first_may_begin;
  picture_info picture{};
  picture.recovery_frame_cnt = -1;
  picture.h265_type = -1;
  picture.vps_id = -1;
  for (size_t i = begins; i < r->held_count; i++) {
    const unit_info& held = r->held_units[i].info;
    if (r->held_units[i].recovery_frame_cnt >= 0) {
      picture.recovery_point = true;
      picture.recovery_frame_cnt = r->held_units[i].recovery_frame_cnt;
    }
    picture.carries_pps = picture.carries_pps || (held.pps_id >= 0 && held.pps_id == slice.pps_id);
    picture.carries_sps = picture.carries_sps || (held.sps_id >= 0 && read == SLICE_READ &&
                                                  held.sps_id == r->parameters->pps[slice.pps_id].sps_id);
  }
  picture.header_read = read == SLICE_READ;
  picture.type_known = read != SLICE_BROKEN;
  picture.slice_type = slice.slice_type;
  picture.idr = slice.nal_unit_type == NAL_IDR_SLICE;
  picture.structure = picture.header_read ? structure_of(slice) : STRUCTURE_UNKNOWN;
  picture.frame_num = slice.frame_num;
  if (r->recovery_streamed >= 0) {
    picture.recovery_point = true;
    picture.recovery_frame_cnt = r->recovery_streamed;
  }
  picture.pps_id = read != SLICE_BROKEN ? slice.pps_id : -1;
  picture.sps_id = read == SLICE_READ ? r->parameters->pps[slice.pps_id].sps_id : -1;
  // A field of the other parity and the same frame_num after a first field
  // completes the pair.
  picture.completes_pair = read == SLICE_READ && r->previous_was_first_field && slice.field_pic &&
                           slice.bottom_field != r->previous_slice.bottom_field &&
                           slice.frame_num == r->previous_slice.frame_num;
  if (read == SLICE_READ) {
    picture_order order{};
    picture.poc_known = decode_picture_order(&r->poc, slice, *sps, &order);
    picture.poc = order.poc;
    picture.top_poc = order.top;
    picture.bottom_poc = order.bottom;
  }
  hand_on_held(r, 0, begins);
  if (r->have_picture) {
    const unit_info& first = begins < r->held_count ? r->held_units[begins].info : r->unit;
    begin_access_unit(r, first.number, first.offset, &picture);
  }
  hand_on_held(r, begins, r->held_count);
  let_go_of_held(r);
  if (stopped(r)) return;
  r->recovery_streamed = -1;
  r->previous_was_first_field = read == SLICE_READ && slice.field_pic && !picture.completes_pair;
  r->have_picture = true;
  r->previous_slice = slice;
  r->client.picture(r->client.ctx, picture);
  tell_slice(r, read, slice, sps);
}

// Hands on the unit's bytes kept so far, after the zeros in front of it;
// the rest follow as they come.
void stream_unit(access_unit_reader* r) {
  r->role = ROLE_STREAMED;
  hand_on_zeros(r);
  r->client.unit_begins(r->client.ctx, r->unit);
  r->client.unit_bytes(r->client.ctx, r->head, r->head_len, true);
}

// The structure of an H.265 picture: fields when the VUI says so, each of
// the parity its picture timing SEI gives.
picture_structure h265_structure(const h265_sps& sps, int pic_struct) {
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

// An H.265 VCL unit's header is in: a layer 0 slice segment that begins a
// picture begins an access unit too when a picture came before in the
// access unit being read, and its picture is told.
void decide_h265_slice(access_unit_reader* r) {
  const auto at = static_cast<size_t>(r->prefix_len);
  h265_nal_header nal{};
  read_h265_nal_header(r->head + at, r->head_len - at, &nal);
  uint8_t rbsp[UNIT_HEAD_MAX];
  const size_t len = h265_unit_rbsp(r, rbsp);
  h265_slice slice{};
  const h265_slice_read read = read_h265_slice_header(nal, rbsp, len, *r->h265_sets, &slice);
  // first_slice_segment_in_pic_flag is the first bit after the header.
  const bool first = len > 0 && (rbsp[0] & 0x80) != 0;
  const bool independent = read == H265_SLICE_READ && !slice.dependent_slice_segment;
  if (independent) r->h265_slice_type = h264_slice_type_of_h265(slice.slice_type);
  r->unit.primary_slice = nal.layer_id == 0;
  r->unit.slice_type = nal.layer_id == 0 && read == H265_SLICE_READ ? r->h265_slice_type : -1;
  if (nal.layer_id != 0) return;
  if (!first) {
    r->h265_vcl_in_access_unit = true;
    return;
  }
  if (r->h265_vcl_in_access_unit) {
    begin_access_unit(r, r->unit.number, r->unit.offset, nullptr);
    r->h265_pic_struct = -1;
    r->h265_sei_cut_off = false;
  }
  r->h265_vcl_in_access_unit = true;
  picture_info picture{};
  picture.recovery_frame_cnt = -1;
  picture.h265_type = nal.type;
  picture.temporal_id = nal.temporal_id;
  picture.idr = h265_is_idr(nal.type);
  picture.header_read = read == H265_SLICE_READ;
  picture.type_known = picture.header_read;
  picture.slice_type = picture.header_read ? r->h265_slice_type : 0;
  picture.pps_id = read != H265_SLICE_BROKEN ? slice.pps_id : -1;
  picture.sps_id = -1;
  picture.vps_id = -1;
  picture.carries_pps = picture.pps_id >= 0 && (r->h265_pps_read >> picture.pps_id & 1) != 0;
  picture.structure = STRUCTURE_UNKNOWN;
  const h265_sps* segment_sps = nullptr;
  if (picture.header_read) {
    const int sps_id = r->h265_sets->pps[slice.pps_id].sps_id;
    const h265_sps& sps = r->h265_sets->sps[sps_id];
    segment_sps = &sps;
    picture.sps_id = sps_id;
    picture.vps_id = sps.vps_id;
    picture.carries_sps = (r->h265_sps_read >> sps_id & 1) != 0;
    picture.carries_vps = (r->h265_vps_read >> sps.vps_id & 1) != 0;
    r->h265_sps_in_force = sps_id;
    picture.structure = h265_structure(sps, r->h265_pic_struct);
    if (sps.field_seq && r->h265_pic_struct < 0 && r->h265_sei_cut_off) r->findings.cut_off_sei++;
    // NoRaslOutputFlag: an IDR or BLA picture, or a CRA picture that is the
    // first or follows an EOS.
    const bool irap = h265_is_irap(nal.type);
    const bool no_rasl_output = irap && (h265_is_idr(nal.type) || h265_is_bla(nal.type) || r->h265_no_rasl_output);
    if (irap) r->h265_no_rasl_output = false;
    picture.no_rasl_output = no_rasl_output;
    int32_t poc = 0;
    picture.poc_known = decode_h265_poc(&r->h265_poc, slice, sps, no_rasl_output, &poc);
    picture.poc = poc;
  } else if (read == H265_SLICE_NO_PARAMETERS) {
    r->findings.slices_without_parameters++;
  } else {
    r->findings.unreadable_slices++;
  }
  r->have_picture = true;
  r->client.picture(r->client.ctx, picture);
  if (segment_sps != nullptr && r->client.first_h265_segment != nullptr) {
    r->client.first_h265_segment(r->client.ctx, slice, *segment_sps);
  }
}

// An H.265 unit's two header bytes are in: whether it begins an access
// unit; a VCL unit waits for its slice segment header.
void decide_h265_role(access_unit_reader* r) {
  const auto at = static_cast<size_t>(r->prefix_len);
  h265_nal_header nal{};
  const bool header = read_h265_nal_header(r->head + at, r->head_len - at, &nal);
  r->unit.type = header ? nal.type : -1;
  r->unit.layer = header ? nal.layer_id : 0;
  if (r->unit_count == 1) begin_access_unit(r, 0, r->unit.offset, nullptr);
  if (header && h265_is_vcl(nal.type)) {
    r->role = ROLE_SLICE;
    return;
  }
  if (header && nal.layer_id == 0 && h265_may_begin_access_unit(nal.type) && r->h265_vcl_in_access_unit) {
    begin_access_unit(r, r->unit.number, r->unit.offset, nullptr);
    r->h265_vcl_in_access_unit = false;
    r->h265_pic_struct = -1;
    r->h265_sei_cut_off = false;
  }
  stream_unit(r);
}

// The unit's first bytes are in (or all of it, when it is shorter): what
// becomes of it.
void decide_role(access_unit_reader* r) {
  if (r->codec == CODEC_H265) {
    decide_h265_role(r);
    return;
  }
  const int type = unit_type(r);
  r->unit.type = type;
  // Access unit 0 begins with the stream, before its leading zeros.
  if (r->unit_count == 1) begin_access_unit(r, 0, r->unit.offset, nullptr);
  if (is_slice(type)) {
    r->role = ROLE_SLICE;
    return;
  }
  if (r->have_picture) {
    const bool of_the_picture_before = never_begins_picture(type) ||
                                       (follows_picture_before(type) && r->first_may_begin == r->held_count);
    if (!of_the_picture_before) {
      hold_unit(r);
      return;
    }
    // It belongs to the access unit of the picture before, and so does all
    // that is held in front of it.
    release_into_previous_access_unit(r);
  }
  stream_unit(r);
}

void decide_and_stream_slice(access_unit_reader* r) {
  if (r->codec == CODEC_H265) {
    decide_h265_slice(r);
  } else {
    decide_slice(r);
  }
  if (!stopped(r)) stream_unit(r);
}

void settle_unit(access_unit_reader* r) {
  if (r->role == ROLE_UNDECIDED) decide_role(r);
  if (r->role == ROLE_SLICE) decide_and_stream_slice(r);
}

// ---- the scanner's calls ---------------------------------------------

void on_leading_zeros(void* ctx, uint64_t count) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  r->pending_zeros += count;
  r->input_offset += count;
}

void on_begin_unit(void* ctx, int prefix_len) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  if (r->unit_count == 0) {
    // Which codec the stream is, from its first units (read on as far as
    // they tell).
    r->codec = r->forced_codec >= 0 ? static_cast<stream_codec>(r->forced_codec) : guess_scanned_codec(&r->scan);
  }
  r->unit_count++;
  r->head_len = 0;
  r->prefix_len = prefix_len;
  r->role = stopped(r) ? ROLE_REFUSED : ROLE_UNDECIDED;
  r->unit = unit_info{r->unit_count - 1, r->input_offset, -1, false, -1, -1, -1, -1, 0};
}

void keep_head(access_unit_reader* r, const uint8_t* data, size_t n) {
  if (data != nullptr) {
    std::memcpy(r->head + r->head_len, data, n);
  } else {
    std::memset(r->head + r->head_len, 0, n);
  }
  r->head_len += n;
}

void on_unit_bytes(void* ctx, const uint8_t* data, uint64_t size) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  r->input_offset += size;
  while (size > 0 && !stopped(r)) {
    // The role is decided on the prefix and two header bytes; a slice's on
    // its header, as much of it as SLICE_HEAD_MAX holds.
    const bool gathering = r->role == ROLE_UNDECIDED || r->role == ROLE_SLICE;
    if (gathering) {
      const size_t limit = r->role == ROLE_UNDECIDED ? static_cast<size_t>(r->prefix_len) + 2 : SLICE_HEAD_MAX;
      const auto n = static_cast<size_t>(std::min<uint64_t>(size, limit - r->head_len));
      keep_head(r, data, n);
      if (data != nullptr) data += n;
      size -= n;
      if (r->head_len < limit) return;
      if (r->role == ROLE_UNDECIDED) {
        decide_role(r);
      } else {
        decide_and_stream_slice(r);
      }
      continue;
    }
    // Kept for the parameter sets and SEI, read at the unit's end.
    const bool kept_whole = r->codec == CODEC_H265 ? h265_read_at_end(r->unit) : read_at_end(r->unit.type);
    if (kept_whole && r->head_len < UNIT_HEAD_MAX) {
      keep_head(r, data, static_cast<size_t>(std::min<uint64_t>(size, UNIT_HEAD_MAX - r->head_len)));
    }
    if (r->role == ROLE_STREAMED) {
      r->client.unit_bytes(r->client.ctx, data, size, false);
    } else if (r->role == ROLE_HELD) {
      hold_bytes(r, data, size);
    }
    return;
  }
}

// The payload is complete once its trailing zeros begin, so a unit shorter
// than its deciding bytes is decided here, before its own zeros are set
// pending behind it.
void on_trailing_zeros(void* ctx, const uint8_t*, uint64_t size) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  if (!stopped(r)) settle_unit(r);
  r->pending_zeros += size;
  r->input_offset += size;
}

long long on_end_unit(void* ctx, bool) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  if (stopped(r)) return UNIT_IO_FAILURE;
  settle_unit(r);
  if (stopped(r)) return UNIT_IO_FAILURE;
  if (r->codec == CODEC_H265) {
    read_h265_unit_headers(r);
    // After an end of sequence the next IRAP picture starts afresh.
    if (r->unit.type == H265_EOS && r->unit.layer == 0) r->h265_no_rasl_output = true;
    r->client.unit_ends(r->client.ctx, r->unit);
    return r->failure->kind == FAIL_NONE ? 1 : UNIT_IO_FAILURE;
  }
  const int recovery_frame_cnt = read_unit_headers(r);
  if (r->role == ROLE_HELD) {
    held_unit& held = r->held_units[r->held_count - 1];
    held.info = r->unit;
    held.recovery_frame_cnt = recovery_frame_cnt;
  } else {
    // Streamed: before the first picture, which is in access unit 0.
    if (recovery_frame_cnt >= 0) r->recovery_streamed = recovery_frame_cnt;
    r->client.unit_ends(r->client.ctx, r->unit);
  }
  return r->failure->kind == FAIL_NONE ? 1 : UNIT_IO_FAILURE;
}

void on_final_zeros(void* ctx, uint64_t count) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  r->input_offset += count;
  if (stopped(r)) return;
  // The units held after the last picture belong to it.
  release_into_previous_access_unit(r);
  r->pending_zeros += count;
  hand_on_zeros(r);
}

// Whether the head of the slice being read tells all that its SLICE_HEAD_MAX
// bytes would: its header reads to its end within the bytes kept so far,
// so more bytes read the same.
bool slice_head_read_whole(const access_unit_reader* r) {
  uint8_t rbsp[UNIT_HEAD_MAX];
  if (r->codec == CODEC_H265) {
    const auto at = static_cast<size_t>(r->prefix_len);
    h265_nal_header nal{};
    read_h265_nal_header(r->head + at, r->head_len - at, &nal);
    h265_slice slice{};
    const size_t len = h265_unit_rbsp(r, rbsp);
    // Read and not read for want of parameter sets alike stop short of the
    // end of what is kept; a broken one may be cut off.
    return read_h265_slice_header(nal, rbsp, len, *r->h265_sets, &slice) != H265_SLICE_BROKEN;
  }
  h264_slice slice{};
  const size_t len = unit_rbsp(r, rbsp);
  const slice_read read = read_slice_header(r->head[r->prefix_len], rbsp, len, *r->parameters, &slice);
  return read == SLICE_NO_PARAMETERS || (read == SLICE_READ && slice.references.references_read);
}

// Before the input is read on (a live source may wait there), a unit whose
// role its bytes so far already settle is decided, so that it and what is
// held for it go out now rather than after the next read: an H.264 unit
// by its header byte, a slice by a header that reads whole.
void settle_before_read(access_unit_reader* r) {
  if (stopped(r)) return;
  const auto header_at = static_cast<size_t>(r->prefix_len);
  if (r->role == ROLE_UNDECIDED && r->codec == CODEC_H264 && r->head_len > header_at) decide_role(r);
  if (r->role == ROLE_SLICE && r->head_len > header_at + 2 && slice_head_read_whole(r)) decide_and_stream_slice(r);
}

bool on_before_refill(void* ctx) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  settle_before_read(r);
  return !stopped(r) && r->client.before_refill(r->client.ctx);
}

// Where the next byte of the input would land in the output: after what
// the client wrote and the zeros still pending.
uint64_t on_output_position(void* ctx) {
  const auto* r = static_cast<const access_unit_reader*>(ctx);
  const uint64_t at = r->client.output_position(r->client.ctx);
  return at == NO_OUTPUT_POSITION ? NO_OUTPUT_POSITION : at + r->pending_zeros;
}

}  // namespace

bool access_units_init(access_unit_reader* r, byte_source input, access_unit_client client, failure_record* failure) {
  r->failure = failure;
  r->client = client;
  r->unit_count = 0;
  r->access_units = 0;
  r->input_offset = 0;
  r->pending_zeros = 0;
  r->head_len = 0;
  r->prefix_len = 0;
  r->unit = unit_info{0, 0, -1, false, -1, -1, -1, -1, 0};
  r->role = ROLE_STREAMED;
  r->held_units = nullptr;
  r->held_count = 0;
  r->held_capacity = 0;
  r->held = nullptr;
  r->held_len = 0;
  r->held_bytes_capacity = 0;
  r->first_may_begin = 0;
  r->recovery_streamed = -1;
  r->parameters = static_cast<h264_parameter_sets*>(std::calloc(1, sizeof(h264_parameter_sets)));
  r->have_picture = false;
  r->previous_slice = h264_slice{};
  r->previous_was_first_field = false;
  r->poc = start_poc();
  r->findings = access_unit_findings{0, 0, 0};
  r->codec = CODEC_H264;
  r->forced_codec = -1;
  r->h265_sets = nullptr;
  r->h265_sets = static_cast<h265_parameter_sets*>(std::calloc(1, sizeof(h265_parameter_sets)));
  r->h265_poc = start_h265_poc();
  r->h265_vcl_in_access_unit = false;
  r->h265_no_rasl_output = true;
  r->h265_sps_in_force = -1;
  r->h265_pic_struct = -1;
  r->h265_sei_cut_off = false;
  r->h265_slice_type = -1;
  r->h265_vps_read = 0;
  r->h265_sps_read = 0;
  r->h265_pps_read = 0;
  const unit_consumer consumer{r, on_leading_zeros, on_begin_unit, on_unit_bytes, on_trailing_zeros, on_end_unit,
                               on_final_zeros, on_before_refill, on_output_position};
  const bool scanner = scanner_init(&r->scan, input, consumer, failure);
  return scanner && r->parameters != nullptr && r->h265_sets != nullptr;
}

void access_units_release(access_unit_reader* r) {
  scanner_release(&r->scan);
  std::free(r->parameters);
  r->parameters = nullptr;
  std::free(r->h265_sets);
  r->h265_sets = nullptr;
  std::free(r->held_units);
  r->held_units = nullptr;
  std::free(r->held);
  r->held = nullptr;
}

void force_stream_codec(access_unit_reader* r, stream_codec codec) { r->forced_codec = codec; }

bool read_access_units(access_unit_reader* r) {
  while (scan_unit(&r->scan) > 0) {
  }
  if (r->failure->kind != FAIL_NONE) return false;
  // What is held after the last picture belongs to it: a delimiter or an
  // SEI at the very end is no access unit of its own.
  release_into_previous_access_unit(r);
  hand_on_zeros(r);
  if (r->access_units > 0 && !stopped(r)) r->client.end_access_unit(r->client.ctx, r->input_offset);
  return r->failure->kind == FAIL_NONE;
}

}  // namespace annexb
