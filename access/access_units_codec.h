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

// A codec's rules, called unit by unit. The driver takes them by the
// reader's codec, which is fixed once the first block is in.
struct access_unit_rules {
  // The unit's prefix and header bytes are in (or all of it, when it is
  // shorter), and access unit 0 is begun: sets the unit's type and layer
  // and makes it a slice to gather (ROLE_SLICE), a unit held (hold_unit)
  // or one streamed (stream_unit).
  void (*decide_role)(access_unit_reader* r);
  // A slice's first SLICE_HEAD_MAX bytes are in (or all of it): sets its
  // primary_slice and slice_type, begins an access unit where it begins
  // one, hands on or lets go of what is held, and tells its picture. The
  // driver then streams the slice, unless the scan stopped.
  void (*decide_slice)(access_unit_reader* r);
  // Whether the unit is kept up to UNIT_HEAD_MAX bytes to be read at its end.
  bool (*read_at_end)(const unit_info& unit);
  // At the end of the unit, decided: reads what it says into the rules'
  // state and the unit's ids. Returns the recovery_frame_cnt of a recovery
  // point it holds, else -1.
  int (*read_unit)(access_unit_reader* r);
};

extern const access_unit_rules H264_RULES;
extern const access_unit_rules H265_RULES;

// Records a failure of the unit being read, unless one is recorded.
void fail(access_unit_reader* r, stream_failure kind);
bool stopped(const access_unit_reader* r);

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
void let_go_of_held(access_unit_reader* r);
// Hands on the held units as the end of the access unit before them.
void release_into_previous_access_unit(access_unit_reader* r);

// The unit's RBSP as far as it was kept, after its header_bytes header
// bytes (1 in H.264, 2 in H.265), into rbsp of UNIT_HEAD_MAX bytes;
// returns its length.
size_t unit_rbsp(const access_unit_reader* r, size_t header_bytes, uint8_t* rbsp);

// A picture of which nothing is known yet: its counts 0, flags false, ids
// and recovery_frame_cnt -1, h265_type -1, structure unknown.
picture_info unknown_picture();

// Counts a slice whose header was not read: without_parameters when its
// parameter sets were not seen, else as unreadable.
void count_unread_slice(access_unit_reader* r, bool without_parameters);

}  // namespace annexb::reader_parts
