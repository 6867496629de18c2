#include "listing.h"

#include <cstdio>

namespace nalmark {

using namespace annexb;

const char* const LIST_HEADER_H264 =
    "au\toffset\tbytes\tunits\tslice\trandom\tdisplay\tpts\tpoc\tstructure\tframe_num\n";
const char* const LIST_HEADER_H265 =
    "au\toffset\tbytes\tunits\tslice\trandom\tdisplay\tpts\tpoc\tstructure\ttype\ttid\n";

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

const char* structure_name(const picture_info& p) {
  switch (p.structure) {
    case STRUCTURE_FRAME:
      return p.mbaff ? "mbaff" : "frame";
    case STRUCTURE_TOP_FIELD:
      return "top";
    case STRUCTURE_BOTTOM_FIELD:
      return "bottom";
    case STRUCTURE_UNKNOWN:
      break;
  }
  return "-";
}

// The names of H.265's VCL unit types.
const char* h265_type_name(int type) {
  static const char* const NAMES[] = {"TRAIL_N",     "TRAIL_R",     "TSA_N",       "TSA_R",      "STSA_N",
                                      "STSA_R",      "RADL_N",      "RADL_R",      "RASL_N",     "RASL_R",
                                      "RSV_VCL_N10", "RSV_VCL_R11", "RSV_VCL_N12", "RSV_VCL_R13", "RSV_VCL_N14",
                                      "RSV_VCL_R15", "BLA_W_LP",    "BLA_W_RADL",  "BLA_N_LP",   "IDR_W_RADL",
                                      "IDR_N_LP",    "CRA_NUT",     "RSV_IRAP_22", "RSV_IRAP_23"};
  return type >= 0 && type < static_cast<int>(sizeof NAMES / sizeof NAMES[0]) ? NAMES[type] : "RSV_VCL";
}

// The random column: the kind of random access point the picture is.
void random_name(stream_codec codec, const picture_info& p, char* out, size_t cap) {
  const int type = p.h265_type;
  const char* name = codec == CODEC_H265 ? (h265_is_idr(type)   ? "IDR"
                                            : h265_is_cra(type) ? "CRA"
                                            : h265_is_bla(type) ? "BLA"
                                                                : nullptr)
                                         : (p.idr ? "IDR" : nullptr);
  if (name == nullptr && p.recovery_point && p.recovery_frame_cnt >= 0) {
    std::snprintf(out, cap, "recovery:%d", p.recovery_frame_cnt);
    return;
  }
  std::snprintf(out, cap, "%s", name != nullptr ? name : "-");
}

void count_picture(stream_codec codec, const access_unit_record& r, listing_totals* totals) {
  const picture_info& p = r.picture;
  auto one = [](bool b) -> uint64_t { return b ? 1 : 0; };
  totals->frames += one(p.structure == STRUCTURE_FRAME);
  totals->mbaff_frames += one(p.structure == STRUCTURE_FRAME && p.mbaff);
  totals->top_fields += one(p.structure == STRUCTURE_TOP_FIELD);
  totals->bottom_fields += one(p.structure == STRUCTURE_BOTTOM_FIELD);
  totals->unknown_structure += one(p.structure == STRUCTURE_UNKNOWN);
  const bool h265 = codec == CODEC_H265;
  totals->idr_pictures += one(h265 ? h265_is_idr(p.h265_type) : p.idr);
  totals->cra_pictures += one(h265 && h265_is_cra(p.h265_type));
  totals->bla_pictures += one(h265 && h265_is_bla(p.h265_type));
  totals->recovery_points += one(p.recovery_point);
  totals->shown += one(r.state == DISPLAY_SHOWN && !r.second_field);
  if (p.num_units_in_tick == 0) return;
  if (totals->num_units_in_tick == 0) {
    totals->num_units_in_tick = p.num_units_in_tick;
    totals->time_scale = p.time_scale;
    totals->ticks_per_picture = p.ticks_per_picture;
  }
  // Rates compared as fractions: 1/25 and 2/50 are one rate.
  const uint64_t a = static_cast<uint64_t>(p.num_units_in_tick) * static_cast<uint64_t>(p.ticks_per_picture);
  const uint64_t b = static_cast<uint64_t>(totals->num_units_in_tick) * static_cast<uint64_t>(totals->ticks_per_picture);
  totals->timing_varies = totals->timing_varies || a * totals->time_scale != b * p.time_scale;
}

access_unit_record& record_at(listing_window* window, uint64_t k) { return window->records[k % DISPLAY_RING]; }

}  // namespace

void add_to_window(listing_window* window, const access_unit_record& record, uint64_t end) {
  access_unit_record& kept = record_at(window, window->places.received);
  kept = record;
  kept.end = end;
  track_access_unit(&window->places, record.has_picture ? &record.picture : nullptr);
}

size_t next_window_line(listing_window* window, bool all, char* line, size_t cap, listing_totals* totals) {
  const display_place* place = settle_next_place(&window->places, all);
  if (place == nullptr) return 0;
  access_unit_record& r = record_at(window, place->number);
  r.state = place->state;
  r.display = place->display;
  r.pts = place->pts;
  r.second_field = place->second_field;
  return format_access_unit_line(window->places.codec, r, line, cap, totals);
}

void begin_record(access_unit_record* record, uint64_t number, uint64_t offset) {
  *record = access_unit_record{};
  record->number = number;
  record->offset = offset;
}

void record_unit(access_unit_record* record, const unit_info& unit) {
  char item[32];
  // A unit of an H.265 layer above 0 (a switch marker reads as 19L3).
  if (unit.layer > 0) {
    std::snprintf(item, sizeof item, "%dL%d", unit.type, unit.layer);
  } else {
    std::snprintf(item, sizeof item, "%d", unit.type);
  }
  append_item(record->units, sizeof record->units, &record->units_len, item);
  if (unit.primary_slice) {
    const char* letter = unit.slice_type >= 0 && unit.slice_type < 5 ? SLICE_LETTERS[unit.slice_type] : "-";
    append_item(record->slices, sizeof record->slices, &record->slices_len, letter);
  }
}

size_t format_access_unit_line(stream_codec codec, const access_unit_record& r, char* line, size_t cap,
                               listing_totals* totals) {
  const bool h265 = codec == CODEC_H265;
  const auto number = static_cast<unsigned long long>(r.number);
  const auto offset = static_cast<unsigned long long>(r.offset);
  const auto bytes = static_cast<unsigned long long>(r.end - r.offset);
  int n = 0;
  if (r.has_picture) {
    const picture_info& p = r.picture;
    count_picture(codec, r, totals);
    char random[24];
    char display[24] = "-";
    char pts[48] = "-";
    char poc[24] = "-";
    random_name(codec, p, random, sizeof random);
    if (r.state == DISPLAY_SHOWN) {
      std::snprintf(display, sizeof display, "%llu", static_cast<unsigned long long>(r.display));
      if (r.pts.scale != 0) {
        // Seconds to six places, rounded to the nearest microsecond.
        const auto micro = static_cast<unsigned long long>(rounded_microseconds(r.pts));
        std::snprintf(pts, sizeof pts, "%llu.%06llu", micro / 1000000, micro % 1000000);
      }
    }
    if (p.poc_known) std::snprintf(poc, sizeof poc, "%lld", static_cast<long long>(p.poc));
    char own[48] = "-";
    if (h265) {
      std::snprintf(own, sizeof own, "%s\t%d", h265_type_name(p.h265_type), p.temporal_id);
    } else if (p.header_read) {
      std::snprintf(own, sizeof own, "%u", p.frame_num);
    }
    n = std::snprintf(line, cap, "%llu\t%llu\t%llu\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", number, offset, bytes, r.units,
                      r.slices_len > 0 ? r.slices : "-", random, display, pts, poc, structure_name(p), own);
  } else {
    n = std::snprintf(line, cap, "%llu\t%llu\t%llu\t%s\t-\t-\t-\t-\t-\t-\t%s\n", number, offset, bytes, r.units,
                      h265 ? "-\t-" : "-");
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
