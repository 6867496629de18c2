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

// t + d, in d's scale when the two differ (rounded to the nearest unit).
media_time add_time(media_time t, media_time d) {
  if (t.scale != 0 && t.scale != d.scale) {
    // Only where the rate changes, between two streams joined.
    t.units = static_cast<uint64_t>(static_cast<long double>(t.units) * d.scale / t.scale + 0.5L);
  }
  return {t.units + d.units, d.scale};
}

void on_shown(void* ctx, uint64_t id, uint64_t display) {
  auto* window = static_cast<listing_window*>(ctx);
  access_unit_record& r = record_at(window, id);
  if (r.number != id || r.state != DISPLAY_WAITING) return;
  r.state = DISPLAY_SHOWN;
  r.display = display;
  // Once a picture shown has no duration, the times of those after it
  // are not known.
  if (window->clock_known && r.duration.scale != 0) {
    r.pts = window->clock.scale != 0 ? window->clock : media_time{0, r.duration.scale};
    window->clock = add_time(window->clock, r.duration);
  } else {
    window->clock_known = false;
    r.pts = {};
  }
}

void on_dropped(void* ctx, uint64_t id) {
  auto* window = static_cast<listing_window*>(ctx);
  access_unit_record& r = record_at(window, id);
  if (r.number == id && r.state == DISPLAY_WAITING) r.state = DISPLAY_NONE;
}

display_client client_of(listing_window* window) { return {window, on_shown, on_dropped}; }

// What the output process needs of the record's picture.
display_picture display_picture_of(stream_codec codec, const access_unit_record& r, bool first_picture) {
  const picture_info& p = r.picture;
  display_picture d;
  d.id = r.number;
  d.poc = p.poc;
  d.output = p.pic_output;
  d.reorder = p.reorder;
  d.max_latency = p.max_latency_pictures;
  if (codec == CODEC_H265) {
    // An IRAP picture with NoRaslOutputFlag 1 after the first: a CRA
    // picture (after an end of sequence) drops what waits (C.5.2.2).
    const bool irap = h265_is_idr(p.h265_type) || h265_is_cra(p.h265_type) || h265_is_bla(p.h265_type);
    d.flush_before = irap && p.no_rasl_output && !first_picture;
    d.discard_prior = h265_is_cra(p.h265_type) || p.no_output_of_prior_pics;
  } else {
    d.flush_before = (p.idr || p.mmco5) && !first_picture;
    d.discard_prior = p.idr && p.no_output_of_prior_pics;
    d.second_field = r.second_field;
    d.first_field = !r.second_field && (p.structure == STRUCTURE_TOP_FIELD || p.structure == STRUCTURE_BOTTOM_FIELD);
  }
  return d;
}

}  // namespace

media_time picture_duration(stream_codec codec, const picture_info& p, picture_rate rate) {
  if (codec == CODEC_H265) {
    // A picture is one period of the rate, or ticks_per_picture ticks;
    // frame doubling and tripling (pic_struct 7, 8) show it two or three.
    const uint64_t times = p.pic_struct == 7 ? 2 : p.pic_struct == 8 ? 3 : 1;
    if (rate.num != 0) return {times * rate.den, rate.num};
    if (p.num_units_in_tick == 0 || p.time_scale == 0) return {};
    return {times * p.num_units_in_tick * static_cast<uint64_t>(std::max(p.ticks_per_picture, 1)), p.time_scale};
  }
  // H.264 counts in field periods, two to a frame: DeltaTfiDivisor of
  // Table E-6 for the pic_struct, else 2 for a frame and 1 for a field.
  static const uint64_t DELTA_TFI_DIVISOR[] = {2, 1, 1, 2, 2, 3, 3, 4, 6};
  const bool field = p.structure == STRUCTURE_TOP_FIELD || p.structure == STRUCTURE_BOTTOM_FIELD;
  const uint64_t ticks = p.pic_struct >= 0 && p.pic_struct <= 8 ? DELTA_TFI_DIVISOR[p.pic_struct] : field ? 1 : 2;
  if (rate.num != 0) return {ticks * rate.den, 2 * static_cast<uint64_t>(rate.num)};
  if (p.num_units_in_tick == 0 || p.time_scale == 0) return {};
  return {ticks * p.num_units_in_tick, p.time_scale};
}

void add_to_window(listing_window* window, const access_unit_record& record, uint64_t end) {
  const uint64_t k = window->received++;
  access_unit_record& kept = record_at(window, k);
  kept = record;
  kept.end = end;
  kept.state = DISPLAY_NONE;
  if (!record.has_picture || !record.picture.poc_known) return;
  const picture_info& p = record.picture;
  kept.duration = picture_duration(window->codec, p, window->rate);
  // The second field of a pair: its time goes with the first's, which it
  // is shown with.
  kept.second_field = window->codec == CODEC_H264 && p.completes_pair && k > 0;
  if (kept.second_field) {
    access_unit_record& first = record_at(window, k - 1);
    if (first.state == DISPLAY_WAITING && first.duration.scale == kept.duration.scale) {
      first.duration.units += kept.duration.units;
    }
  }
  kept.state = kept.second_field ? DISPLAY_NONE : DISPLAY_WAITING;
  const bool first_picture = !window->pictures_seen;
  window->pictures_seen = true;
  display_add(&window->order, display_picture_of(window->codec, kept, first_picture), client_of(window));
}

size_t next_window_line(listing_window* window, bool all, char* line, size_t cap, listing_totals* totals) {
  const uint64_t k = window->printed;
  if (k == window->received) return 0;
  if (all) display_flush(&window->order, client_of(window));
  access_unit_record& r = record_at(window, k);
  // The ring must keep room for the next record.
  if (window->received - k >= DISPLAY_RING - 1) {
    while (r.state == DISPLAY_WAITING && display_bump(&window->order, client_of(window))) {
    }
  }
  if (r.state == DISPLAY_WAITING) return 0;
  if (r.second_field) {
    // Shown with its first field, the line before.
    const access_unit_record& first = record_at(window, k - 1);
    r.state = first.state;
    r.display = first.display;
    r.pts = first.pts;
  }
  window->printed++;
  return format_access_unit_line(window->codec, r, line, cap, totals);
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
    if (r.state == DISPLAY_SHOWN) {
      put(&text, r.display);
    } else {
      put(&text, "-", 1);
    }
    put(&text, "\t", 1);
    if (r.state == DISPLAY_SHOWN && r.pts.scale != 0) {
      // Seconds to six places, rounded to the nearest microsecond. The
      // remainder is below the scale, under 2^34: its product with a
      // million stays within 64 bits.
      const uint64_t scale = r.pts.scale;
      const uint64_t micro = r.pts.units / scale * 1000000 + (r.pts.units % scale * 1000000 + scale / 2) / scale;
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
