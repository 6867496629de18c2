#include "listing.h"

#include <cstdio>

namespace nalmark {

using namespace annexb;

const char* const LIST_HEADER = "au\toffset\tbytes\tunits\tslice\tidr\tstructure\tframe_num\tpoc\n";

namespace {

const char* const SLICE_LETTERS[] = {"P", "B", "I", "SP", "SI"};

// Appends an item to a comma-separated list in a fixed buffer; a full one
// ends in "...".
void append_item(char* buffer, size_t capacity, size_t* len, const char* item) {
  if (*len + 8 >= capacity) return;
  const int n = std::snprintf(buffer + *len, capacity - *len, "%s%s", *len > 0 ? "," : "", item);
  if (n < 0) return;
  if (*len + static_cast<size_t>(n) + 8 >= capacity) {
    *len += static_cast<size_t>(std::snprintf(buffer + *len, capacity - *len, ",..."));
    return;
  }
  *len += static_cast<size_t>(n);
}

const char* structure_name(picture_structure structure) {
  switch (structure) {
    case STRUCTURE_FRAME:
      return "frame";
    case STRUCTURE_TOP_FIELD:
      return "top";
    case STRUCTURE_BOTTOM_FIELD:
      return "bottom";
    case STRUCTURE_UNKNOWN:
      break;
  }
  return "-";
}

void count_picture(const picture_info& p, listing_totals* totals) {
  totals->frames += p.structure == STRUCTURE_FRAME ? 1 : 0;
  totals->top_fields += p.structure == STRUCTURE_TOP_FIELD ? 1 : 0;
  totals->bottom_fields += p.structure == STRUCTURE_BOTTOM_FIELD ? 1 : 0;
  totals->unknown_structure += p.structure == STRUCTURE_UNKNOWN ? 1 : 0;
  totals->idr_pictures += p.idr ? 1 : 0;
}

}  // namespace

void begin_record(access_unit_record* record, uint64_t number, uint64_t offset) {
  *record = access_unit_record{};
  record->number = number;
  record->offset = offset;
}

void record_unit(access_unit_record* record, const unit_info& unit) {
  char item[8];
  std::snprintf(item, sizeof item, "%d", unit.type);
  append_item(record->units, sizeof record->units, &record->units_len, item);
  if (unit.primary_slice) {
    const char* letter = unit.slice_type >= 0 && unit.slice_type < 5 ? SLICE_LETTERS[unit.slice_type] : "-";
    append_item(record->slices, sizeof record->slices, &record->slices_len, letter);
  }
}

size_t format_access_unit_line(const access_unit_record& r, uint64_t end, char* line, size_t cap,
                               listing_totals* totals) {
  const auto number = static_cast<unsigned long long>(r.number);
  const auto offset = static_cast<unsigned long long>(r.offset);
  const auto bytes = static_cast<unsigned long long>(end - r.offset);
  int n = 0;
  if (r.has_picture) {
    const picture_info& p = r.picture;
    count_picture(p, totals);
    char frame_num[16] = "-";
    char poc[24] = "-";
    if (p.header_read) std::snprintf(frame_num, sizeof frame_num, "%u", p.frame_num);
    if (p.poc_known) std::snprintf(poc, sizeof poc, "%lld", static_cast<long long>(p.poc));
    n = std::snprintf(line, cap, "%llu\t%llu\t%llu\t%s\t%s\t%d\t%s\t%s\t%s\n", number, offset, bytes, r.units,
                      r.slices_len > 0 ? r.slices : "-", p.idr ? 1 : 0, structure_name(p.structure), frame_num, poc);
  } else {
    n = std::snprintf(line, cap, "%llu\t%llu\t%llu\t%s\t-\t-\t-\t-\t-\n", number, offset, bytes, r.units);
  }
  if (n < 0) return 0;
  // A line longer than cap is cut, and still ends in a newline.
  if (static_cast<size_t>(n) >= cap) {
    line[cap - 2] = '\n';
    return cap - 1;
  }
  return static_cast<size_t>(n);
}

}  // namespace nalmark
