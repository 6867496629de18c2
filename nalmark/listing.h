// nalmark --list: a header line, then one tab-separated line per access
// unit, in decode order; for an H.264 stream (H.265's columns are below,
// LIST_HEADER_H265):
//
//   au  offset  bytes  units  slice  idr  structure  frame_num  poc  display  recovery
//
// units are the unit types in order (an H.265 unit of a layer above 0 as
// 19L3), slice the slice types of the primary picture; display the
// picture's rank in output order within its coded video sequence (from an
// IDR picture to the next), from the POCs; recovery the recovery_frame_cnt
// of a recovery point SEI. A value the stream did not let nalmark read is
// "-". The totals count the pictures by structure and the IDR pictures. The
// codec is the reader's, given with the first access unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access_units.h"

namespace nalmark {

extern const char* const LIST_HEADER;
// For H.265: type is the first slice segment's nal_unit_type by name, irap
// IDR, CRA, BLA or -, tid its TemporalId.
//
//   au  offset  bytes  units  slice  type  irap  tid  poc  structure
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
  uint64_t end;               // input offset where it ends
  uint64_t sequence;          // the coded video sequence it is in: IDR pictures counted
  uint64_t index_in_sequence; // pictures with a known POC in its sequence before it
  // Its SPS's bound on reordering (H.264 max_num_reorder_frames, H.265
  // sps_max_num_reorder_pics), or -1 where the SPS does not carry one.
  int reorder = -1;
  bool rank_settled = false;  // no picture after it can come before it in output order
};

struct listing_totals {
  uint64_t frames;
  uint64_t top_fields;
  uint64_t bottom_fields;
  uint64_t unknown_structure;  // pictures whose slice header was not read
  uint64_t idr_pictures;
};

// A picture's rank in output order is the count of the pictures of its
// sequence with a lower POC. A decoder's buffer holds 16 frames at most, so
// pictures more than DISPLAY_WINDOW access units apart in decode order are
// taken to be in decode order in output order too: each line waits for
// DISPLAY_WINDOW access units after it, and the window keeps as many
// before it.
//
// Where the SPS bounds reordering (R pictures at most precede any picture
// in decode order and follow it in output order), a line waits only until
// its rank is settled: once more than R pictures of its sequence wait to
// be placed, the one of the lowest POC among them can have no later one
// before it (that one would follow all of them), as a decoder's output
// process bumps it. Its line then goes out as soon as the lines before it
// have: with R = 0 at the end of its own access unit; with R = 1 and
// B pictures between P pictures, a P picture's at the end of the access
// unit two after its own (R + 1), as a rule. Field pictures of H.264
// (whose bound counts frames) and pictures without a bound keep the
// window's wait.
constexpr size_t DISPLAY_WINDOW = 34;
constexpr size_t DISPLAY_RING = 2 * DISPLAY_WINDOW + 1;
// Pictures waiting for their rank: a bound is at most 16.
constexpr int RANK_WAITING_MAX = 17;

// Starts empty, with its initialisers.
struct listing_window {
  annexb::stream_codec codec = annexb::CODEC_H264;  // the reader's, set as the first access unit begins
  access_unit_record records[DISPLAY_RING];  // record k at k % DISPLAY_RING
  uint64_t received = 0;           // records given so far
  uint64_t printed = 0;            // records printed so far
  uint64_t sequence = 0;           // the sequence of the last record given
  uint64_t known_in_sequence = 0;  // pictures with a known POC in it so far
  // The records of the sequence whose rank is not settled by the bound,
  // while every picture in it so far has one: record numbers.
  uint64_t waiting[RANK_WAITING_MAX] = {};
  int waiting_count = 0;
  bool bounded = true;  // the sequence's pictures so far all carry a bound
};

// Takes the record of an access unit that ended at input offset end.
void add_to_window(listing_window* window, const access_unit_record& record, uint64_t end);

// Writes the line of the oldest record not printed to line (cap bytes,
// LISTING_LINE_MAX at least) when its rank is settled or DISPLAY_WINDOW
// records follow it, or any time once the stream has ended (all), and
// counts its picture. Returns the line's length, or 0 when there is none
// to print yet.
size_t next_window_line(listing_window* window, bool all, char* line, size_t cap, listing_totals* totals);

// Starts the record of access unit `number` at input `offset`.
void begin_record(access_unit_record* record, uint64_t number, uint64_t offset);

// Adds a unit to the record: its type, and a primary slice's type.
void record_unit(access_unit_record* record, const annexb::unit_info& unit);

// Writes the line of an access unit of a `codec` stream, with its display
// rank (-1: not known), to line (cap bytes, LISTING_LINE_MAX at least) and
// counts its picture. Returns the line's length.
size_t format_access_unit_line(annexb::stream_codec codec, const access_unit_record& record, int64_t display,
                               char* line, size_t cap, listing_totals* totals);

}  // namespace nalmark
