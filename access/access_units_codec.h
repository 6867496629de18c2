// The access-unit reader's parts as its two rule files see them, for
// access/ alone: the rules a codec gives the codec-blind driver
// (access_units.cc), and the driver's steps the rules call. The driver
// scans, holds and hands on; the rules of access_units_h264.cc and
// access_units_h265.cc say where access units begin and read the parameter
// sets, slice headers and SEI into picture_info.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access_units.h"

namespace annexb::reader_parts {

// Each codec's rules, which the driver calls unit by unit by the reader's
// codec, fixed once the first block is in. For CODEC of h264 and h265:
//
// CODEC_decide_role: the unit's prefix and header bytes are in (or all of
// it, when it is shorter), and access unit 0 is begun. Sets the unit's
// type and layer and makes it a slice to gather (ROLE_SLICE), a unit held
// (hold_unit) or one streamed (stream_unit).
//
// CODEC_decide_slice: a slice's first SLICE_HEAD_MAX bytes are in (or all
// of it). Sets its primary_slice and slice_type, begins an access unit
// where it begins one, hands on or lets go of what is held, and tells its
// picture. The driver then streams the slice, unless the scan stopped.
//
// CODEC_kept_at_end: the bytes of the unit kept (prefix included) to be
// read at its end: PARAMETER_SET_MAX for a parameter set, UNIT_HEAD_MAX
// for an SEI, 0 for a unit not read there.
//
// CODEC_read_unit: at the end of the unit, decided, reads what it says
// into the rules' state, the unit's ids and, for a unit held, its record.
//
// CODEC_slice_head_whole: whether the head of the slice being gathered
// tells all that its SLICE_HEAD_MAX bytes would: its header reads to its
// end within the bytes kept so far, so more bytes read the same. Asked
// before the input is read on, so that a live source's slice goes out
// without waiting for the next read.
//
// CODEC_HEADER_BYTES: the NAL unit header's length, after which
// CODEC_decide_role may be called.
constexpr size_t H264_HEADER_BYTES = 1;
void h264_decide_role(access_unit_reader* r);
void h264_decide_slice(access_unit_reader* r);
size_t h264_kept_at_end(const unit_info& unit);
void h264_read_unit(access_unit_reader* r);
bool h264_slice_head_whole(const access_unit_reader* r);

constexpr size_t H265_HEADER_BYTES = 2;
void h265_decide_role(access_unit_reader* r);
void h265_decide_slice(access_unit_reader* r);
size_t h265_kept_at_end(const unit_info& unit);
void h265_read_unit(access_unit_reader* r);
bool h265_slice_head_whole(const access_unit_reader* r);

// Records a failure of the unit being read, unless one is recorded.
inline void fail(access_unit_reader* r, stream_failure kind) {
  if (r->failure->kind == FAIL_NONE) *r->failure = {kind, 0, r->unit_count - 1};
}

inline bool stopped(const access_unit_reader* r) { return stops_at_once(r->failure->kind); }

// Ends the access unit before (but before access unit 0) at offset and
// begins the next with unit first_unit there; picture as the client's
// begin_access_unit takes it.
void begin_access_unit(access_unit_reader* r, uint64_t first_unit, uint64_t offset, const picture_info* picture);

// Hands on the pending zeros and the unit's bytes kept so far; the rest
// follow as they come (ROLE_STREAMED).
void stream_unit(access_unit_reader* r);

// Holds the unit, with the pending zeros in front of it, until the next
// slice (ROLE_HELD). may_begin: it may begin an access unit.
void hold_unit(access_unit_reader* r, bool may_begin);

// Hands on held units [from, to), then or later let_go_of_held forgets
// them all.
void hand_on_held(access_unit_reader* r, size_t from, size_t to);

inline void let_go_of_held(access_unit_reader* r) {
  r->held_count = 0;
  r->held_len = 0;
  r->first_may_begin = 0;
}

// Hands on the held units as the end of the access unit before them.
inline void release_into_previous_access_unit(access_unit_reader* r) {
  hand_on_held(r, 0, r->held_count);
  let_go_of_held(r);
}

// The unit's RBSP as far as it was kept, after its header_bytes header
// bytes (1 in H.264, 2 in H.265), into rbsp of capacity bytes (as far as
// it holds); returns its length.
size_t unit_rbsp(const access_unit_reader* r, size_t header_bytes, uint8_t* rbsp, size_t capacity);

// A picture of which nothing is known yet: its counts 0, flags false but
// pic_output, ids, recovery_frame_cnt, pic_struct and the buffer bounds
// -1, h265_type -1, structure unknown, no rate, a tick a picture.
inline picture_info unknown_picture() {
  picture_info picture{};
  picture.recovery_frame_cnt = -1;
  picture.pps_id = -1;
  picture.sps_id = -1;
  picture.h265_type = -1;
  picture.vps_id = -1;
  picture.pic_output = true;
  picture.pic_struct = -1;
  picture.reorder = -1;
  picture.dpb_size = -1;
  picture.ticks_per_picture = 1;
  return picture;
}

// Counts a slice whose header was not read: without_parameters when its
// parameter sets were not seen, else as unreadable.
inline void count_unread_slice(access_unit_reader* r, bool without_parameters) {
  if (without_parameters) {
    r->findings.slices_without_parameters++;
  } else {
    r->findings.unreadable_slices++;
  }
}

}  // namespace annexb::reader_parts
