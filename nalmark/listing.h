// nalmark --list: a header line, then one tab-separated line per access
// unit, in decode order. Both codecs begin with the same columns:
//
//   au  offset  bytes  units  slice  random  display  pts  poc  structure
//
// then H.264's frame_num, or H.265's type and tid (LIST_HEADER_H264,
// LIST_HEADER_H265).
//
// units are the unit types in order (an H.265 unit of a layer above 0 as
// 19L3), slice the slice types of the primary picture. random is IDR, CRA
// or BLA for those pictures, recovery:N for a picture behind a recovery
// point SEI of recovery_frame_cnt N, or -. display is the picture's place
// in output order over the whole stream, from 0, as a decoder's output
// process shows it (display_order.h); an H.264 field pair is one picture,
// its two lines of one place. pts is the time it is shown, in seconds
// from the first picture shown: the durations of those shown before it,
// from the stream's timing or the rate the user gives. structure is frame,
// mbaff (an H.264 MBAFF frame), top or bottom. A value the stream did not
// let nalmark read, or a picture never shown, is "-". The totals count
// the pictures by structure and the random access points by kind, and
// give the rate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access_units.h"
#include "display_tracker.h"

namespace nalmark {

extern const char* const LIST_HEADER_H264;
extern const char* const LIST_HEADER_H265;

// What --list prints of one access unit, gathered while it is read.
struct access_unit_record {
  uint64_t number;
  uint64_t offset;  // input offset of its first prefix
  char units[256];  // the unit types, comma-separated
  size_t units_len;
  char slices[128];  // the slice types of its primary picture
  size_t slices_len;
  bool has_picture;
  annexb::picture_info picture;
  uint64_t end;  // input offset where it ends
  display_place place;  // once the tracker settles it
};

struct listing_totals {
  uint64_t frames;
  uint64_t mbaff_frames;
  uint64_t top_fields;
  uint64_t bottom_fields;
  uint64_t unknown_structure;  // pictures whose slice header was not read
  uint64_t idr_pictures;
  uint64_t cra_pictures;
  uint64_t bla_pictures;
  uint64_t recovery_points;
  uint64_t shown;  // pictures shown
  // The stream's timing, from the first picture that has one: a picture
  // of ticks_per_picture ticks of num_units_in_tick / time_scale seconds.
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  int ticks_per_picture;
  bool timing_varies;  // a later picture's differs
  // Where it comes from, as the first picture's SPS with timing tells
  // (rate_noted): H.265's VPS rather than its SPS; or an H.264 VUI's tick
  // that fixes no rate (fixed_frame_rate_flag 0), which the listing does
  // not use.
  bool rate_noted;
  bool rate_from_vps;
  uint32_t unfixed_units_in_tick;
  uint32_t unfixed_time_scale;
};

// Records wait in a ring until the tracker knows their place in output
// order. Starts empty, with its initialisers.
struct listing_window {
  access_unit_record records[DISPLAY_RING];  // record k at k % DISPLAY_RING, as the tracker takes them
  // Display and pts of each: its codec is the reader's, set as the first
  // access unit begins, its rate the user's.
  display_tracker places;
};

// Takes the record of an access unit that ended at input offset end.
void add_to_window(listing_window* window, const access_unit_record& record, uint64_t end);

// Writes the line of the oldest record not printed to line (cap bytes,
// LISTING_LINE_MAX at least) when its place in output order is known, or
// any time once the stream has ended (all: the pictures that wait are
// shown first), and counts its picture. Returns the line's length, or 0
// when there is none to print yet.
size_t next_window_line(listing_window* window, bool all, char* line, size_t cap, listing_totals* totals);

// Starts the record of access unit `number` at input `offset`.
void begin_record(access_unit_record* record, uint64_t number, uint64_t offset);

// Adds a unit to the record: its type, and a primary slice's type.
void record_unit(access_unit_record* record, const annexb::unit_info& unit);

// Writes the line of an access unit of a `codec` stream to line (cap
// bytes, LISTING_LINE_MAX at least) and counts its picture. Returns the
// line's length.
size_t format_access_unit_line(annexb::stream_codec codec, const access_unit_record& record, char* line, size_t cap,
                               listing_totals* totals);

}  // namespace nalmark
