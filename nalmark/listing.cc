#include "listing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nalmark {

using namespace annexb;

const char* const LIST_HEADER_H264 =
    "au\toffset\tbytes\tunits\tslice\trandom\tdisplay\tpts\tpoc\tstructure\tframe_num\n";
const char* const LIST_HEADER_H265 =
    "au\toffset\tbytes\tunits\tslice\trandom\tdisplay\tpts\tpoc\tstructure\ttype\ttid\n";

namespace {

const char* const SLICE_LETTERS[] = {"P", "B", "I", "SP", "SI"};

// Text put together in a fixed buffer of cap bytes, without printf's cost
// (a listing prints a line per access unit): what would pass cap - 1
// bytes is cut, so that a newline always fits.
struct line_text {
  char* at;
  size_t cap;
  size_t len = 0;
};

void put(line_text* t, const char* text, size_t n) {
  n = std::min(n, t->cap - 1 - t->len);
  std::memcpy(t->at + t->len, text, n);
  t->len += n;
}

void put(line_text* t, const char* text) { put(t, text, std::strlen(text)); }

void put(line_text* t, uint64_t value) {
  char digits[20];
  size_t n = 0;
  do {
    digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  put(t, digits + sizeof digits - n, n);
}

void put_signed(line_text* t, int64_t value) {
  if (value < 0) put(t, "-", 1);
  put(t, value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
}

// Appends an item to a comma-separated list in a fixed buffer; a full one
// ends in "...".
void append_item(char* buffer, size_t capacity, size_t* len, const char* item) {
  if (*len + 8 >= capacity) return;
  const size_t item_len = std::strlen(item);
  const size_t comma = *len > 0 ? 1 : 0;
  if (*len + comma + item_len + 8 >= capacity) {
    std::memcpy(buffer + *len, ",...", 5);  // with its terminating zero
    *len += 4;
    return;
  }
  if (comma != 0) buffer[(*len)++] = ',';
  std::memcpy(buffer + *len, item, item_len + 1);
  *len += item_len;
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
  // The table is indexed by nal_unit_type, so its order matters; a type outside 0 to 23 must not
  // reach it.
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
  if (name == nullptr && p.recovery_point && codec == CODEC_H265) {
    std::snprintf(out, cap, "recovery:%d", static_cast<int>(p.recovery_poc_cnt));
    return;
  }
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
  totals->shown += one(r.place.state == DISPLAY_SHOWN && !r.place.second_field);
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
  r.place = *place;
  return format_access_unit_line(window->places.codec, r, line, cap, totals);
}

void begin_record(access_unit_record* record, uint64_t number, uint64_t offset) {
  *record = access_unit_record{};
  record->number = number;
  record->offset = offset;
}

void record_unit(access_unit_record* record, const unit_info& unit) {
  char item[32];
  line_text text{item, sizeof item};
  put_signed(&text, unit.type);
  // A unit of an H.265 layer above 0 (a switch marker reads as 19L3).
  if (unit.layer > 0) {
    put(&text, "L", 1);
    put_signed(&text, unit.layer);
  }
  item[text.len] = '\0';
  append_item(record->units, sizeof record->units, &record->units_len, item);
  if (unit.primary_slice) {
    const char* letter = unit.slice_type >= 0 && unit.slice_type < 5 ? SLICE_LETTERS[unit.slice_type] : "-";
    append_item(record->slices, sizeof record->slices, &record->slices_len, letter);
  }
}

size_t format_access_unit_line(stream_codec codec, const access_unit_record& r, char* line, size_t cap,
                               listing_totals* totals) {
  const bool h265 = codec == CODEC_H265;
  line_text text{line, cap};
  put(&text, r.number);
  put(&text, "\t", 1);
  put(&text, r.offset);
  put(&text, "\t", 1);
  put(&text, r.end - r.offset);
  put(&text, "\t", 1);
  put(&text, r.units, r.units_len);
  if (!r.has_picture) {
    put(&text, h265 ? "\t-\t-\t-\t-\t-\t-\t-\t-" : "\t-\t-\t-\t-\t-\t-\t-");
  } else {
    const picture_info& p = r.picture;
    count_picture(codec, r, totals);
    put(&text, "\t", 1);
    put(&text, r.slices_len > 0 ? r.slices : "-");
    char random[24];
    random_name(codec, p, random, sizeof random);
    put(&text, "\t", 1);
    put(&text, random);
    put(&text, "\t", 1);
    if (r.place.state == DISPLAY_SHOWN) {
      put(&text, r.place.display);
    } else {
      put(&text, "-", 1);
    }
    put(&text, "\t", 1);
    if (r.place.state == DISPLAY_SHOWN && r.place.pts.scale != 0) {
      // Seconds to six places, rounded to the nearest microsecond.
      const uint64_t micro = rounded_microseconds(r.place.pts);
      char fraction[8] = {'.'};
      for (int k = 6, rest = static_cast<int>(micro % 1000000); k >= 1; k--, rest /= 10) {
        fraction[k] = static_cast<char>('0' + rest % 10);
      }
      put(&text, micro / 1000000);
      put(&text, fraction, 7);
    } else {
      put(&text, "-", 1);
    }
    put(&text, "\t", 1);
    if (p.poc_known) {
      put_signed(&text, p.poc);
    } else {
      put(&text, "-", 1);
    }
    put(&text, "\t", 1);
    put(&text, structure_name(p));
    put(&text, "\t", 1);
    if (h265) {
      put(&text, h265_type_name(p.h265_type));
      put(&text, "\t", 1);
      put_signed(&text, p.temporal_id);
    } else if (p.header_read) {
      put(&text, p.frame_num);
    } else {
      put(&text, "-", 1);
    }
  }
  line[text.len] = '\n';
  return text.len + 1;
}

}  // namespace nalmark
