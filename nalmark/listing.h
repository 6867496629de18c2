// nalmark --list: a header line, then one tab-separated line per access
// unit, in decode order:
//
//   au  offset  bytes  units  slice  idr  structure  frame_num  poc
//
// units are the unit types in order, slice the slice types of the primary
// picture; a value the stream did not let nalmark read is "-". The totals
// count the pictures by structure and the IDR pictures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access_units.h"

namespace nalmark {

extern const char* const LIST_HEADER;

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
};

struct listing_totals {
  uint64_t frames;
  uint64_t top_fields;
  uint64_t bottom_fields;
  uint64_t unknown_structure;  // pictures whose slice header was not read
  uint64_t idr_pictures;
};

// Starts the record of access unit `number` at input `offset`.
void begin_record(access_unit_record* record, uint64_t number, uint64_t offset);

// Adds a unit to the record: its type, and a primary slice's type.
void record_unit(access_unit_record* record, const annexb::unit_info& unit);

// Writes the line of the access unit that ends at input offset end to
// line (cap bytes, LISTING_LINE_MAX at least) and counts its picture.
// Returns the line's length.
size_t format_access_unit_line(const access_unit_record& record, uint64_t end, char* line, size_t cap,
                               listing_totals* totals);

}  // namespace nalmark
