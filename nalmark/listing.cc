#include "listing.h"

#include <algorithm>
#include <cstdio>

namespace nalmark {

using namespace annexb;

const char* const LIST_HEADER =
    "au\toffset\tbytes\tunits\tslice\tidr\tstructure\tframe_num\tpoc\tdisplay\trecovery\n";
const char* const LIST_HEADER_H265 = "au\toffset\tbytes\tunits\tslice\ttype\tirap\ttid\tpoc\tstructure\n";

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

// The names of H.265's VCL unit types.
const char* h265_type_name(int type) {
  static const char* const NAMES[] = {"TRAIL_N",     "TRAIL_R",     "TSA_N",       "TSA_R",      "STSA_N",
                                      "STSA_R",      "RADL_N",      "RADL_R",      "RASL_N",     "RASL_R",
                                      "RSV_VCL_N10", "RSV_VCL_R11", "RSV_VCL_N12", "RSV_VCL_R13", "RSV_VCL_N14",
                                      "RSV_VCL_R15", "BLA_W_LP",    "BLA_W_RADL",  "BLA_N_LP",   "IDR_W_RADL",
                                      "IDR_N_LP",    "CRA_NUT",     "RSV_IRAP_22", "RSV_IRAP_23"};
  return type >= 0 && type < static_cast<int>(sizeof NAMES / sizeof NAMES[0]) ? NAMES[type] : "RSV_VCL";
}

const char* h265_irap_name(int type) {
  if (h265_is_idr(type)) return "IDR";
  if (h265_is_cra(type)) return "CRA";
  if (h265_is_bla(type)) return "BLA";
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

namespace {

access_unit_record& record_at(listing_window* window, uint64_t k) { return window->records[k % DISPLAY_RING]; }

// The waiting pictures' ranks are settled: the sequence ended.
void settle_all_waiting(listing_window* window) {
  for (int i = 0; i < window->waiting_count; i++) record_at(window, window->waiting[i]).rank_settled = true;
  window->waiting_count = 0;
}

// Record k, the last given, joins the pictures waiting for their rank;
// past the bound the one of the lowest POC is settled. A picture without
// a bound (or an H.264 field) ends the bound's use for its sequence.
void wait_for_rank(listing_window* window, uint64_t k) {
  access_unit_record& r = record_at(window, k);
  if (!r.has_picture || !r.picture.poc_known) {
    r.rank_settled = true;  // it has no rank
    return;
  }
  const bool field = window->codec == CODEC_H264 && r.picture.structure != STRUCTURE_FRAME;
  window->bounded = window->bounded && r.reorder >= 0 && r.reorder < RANK_WAITING_MAX && !field;
  if (!window->bounded) {
    window->waiting_count = 0;
    return;
  }
  window->waiting[window->waiting_count++] = k;
  while (window->waiting_count > r.reorder) {
    int lowest = 0;
    for (int i = 1; i < window->waiting_count; i++) {
      if (record_at(window, window->waiting[i]).picture.poc < record_at(window, window->waiting[lowest]).picture.poc) {
        lowest = i;
      }
    }
    record_at(window, window->waiting[lowest]).rank_settled = true;
    std::copy(window->waiting + lowest + 1, window->waiting + window->waiting_count, window->waiting + lowest);
    window->waiting_count--;
  }
}

}  // namespace

void add_to_window(listing_window* window, const access_unit_record& record, uint64_t end) {
  access_unit_record& kept = window->records[window->received % DISPLAY_RING];
  kept = record;
  kept.end = end;
  kept.rank_settled = false;
  if (record.has_picture && record.picture.idr) {
    window->sequence++;
    window->known_in_sequence = 0;
    settle_all_waiting(window);
    window->bounded = true;
  }
  kept.sequence = window->sequence;
  kept.index_in_sequence = window->known_in_sequence;
  if (record.has_picture && record.picture.poc_known) window->known_in_sequence++;
  wait_for_rank(window, window->received);
  window->received++;
}

size_t next_window_line(listing_window* window, bool all, char* line, size_t cap, listing_totals* totals) {
  const uint64_t k = window->printed;
  if (k == window->received) return 0;
  const access_unit_record& r = window->records[k % DISPLAY_RING];
  if (!all && window->received - k <= DISPLAY_WINDOW && !r.rank_settled) return 0;
  int64_t display = -1;
  if (r.has_picture && r.picture.poc_known) {
    // Those of its sequence in the window that come before it in output
    // order though decoded after it, less those decoded before it that
    // come after it.
    auto same = [&](const access_unit_record& q) {
      return q.sequence == r.sequence && q.has_picture && q.picture.poc_known;
    };
    display = static_cast<int64_t>(r.index_in_sequence);
    const uint64_t from = k > DISPLAY_WINDOW ? k - DISPLAY_WINDOW : 0;
    for (uint64_t j = from; j < k; j++) {
      const access_unit_record& q = window->records[j % DISPLAY_RING];
      if (same(q) && q.picture.poc > r.picture.poc) display--;
    }
    for (uint64_t j = k + 1; j < window->received && j <= k + DISPLAY_WINDOW; j++) {
      const access_unit_record& q = window->records[j % DISPLAY_RING];
      if (same(q) && q.picture.poc < r.picture.poc) display++;
    }
  }
  window->printed++;
  return format_access_unit_line(window->codec, r, display, line, cap, totals);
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

size_t format_access_unit_line(stream_codec codec, const access_unit_record& r, int64_t display, char* line,
                               size_t cap, listing_totals* totals) {
  const bool h265 = codec == CODEC_H265;
  const auto number = static_cast<unsigned long long>(r.number);
  const auto offset = static_cast<unsigned long long>(r.offset);
  const auto bytes = static_cast<unsigned long long>(r.end - r.offset);
  int n = 0;
  if (h265 && r.has_picture) {
    const picture_info& p = r.picture;
    count_picture(p, totals);
    char poc[24] = "-";
    if (p.poc_known) std::snprintf(poc, sizeof poc, "%lld", static_cast<long long>(p.poc));
    n = std::snprintf(line, cap, "%llu\t%llu\t%llu\t%s\t%s\t%s\t%s\t%d\t%s\t%s\n", number, offset, bytes, r.units,
                      r.slices_len > 0 ? r.slices : "-", h265_type_name(p.h265_type), h265_irap_name(p.h265_type),
                      p.temporal_id, poc, structure_name(p.structure));
  } else if (h265) {
    n = std::snprintf(line, cap, "%llu\t%llu\t%llu\t%s\t-\t-\t-\t-\t-\t-\n", number, offset, bytes, r.units);
  } else if (r.has_picture) {
    const picture_info& p = r.picture;
    count_picture(p, totals);
    char frame_num[16] = "-";
    char poc[24] = "-";
    char rank[24] = "-";
    char recovery[16] = "-";
    if (p.header_read) std::snprintf(frame_num, sizeof frame_num, "%u", p.frame_num);
    if (p.poc_known) std::snprintf(poc, sizeof poc, "%lld", static_cast<long long>(p.poc));
    if (display >= 0) std::snprintf(rank, sizeof rank, "%lld", static_cast<long long>(display));
    if (p.recovery_point && p.recovery_frame_cnt >= 0) std::snprintf(recovery, sizeof recovery, "%d", p.recovery_frame_cnt);
    n = std::snprintf(line, cap, "%llu\t%llu\t%llu\t%s\t%s\t%d\t%s\t%s\t%s\t%s\t%s\n", number, offset, bytes, r.units,
                      r.slices_len > 0 ? r.slices : "-", p.idr ? 1 : 0, structure_name(p.structure), frame_num, poc, rank,
                      recovery);
  } else {
    n = std::snprintf(line, cap, "%llu\t%llu\t%llu\t%s\t-\t-\t-\t-\t-\t-\t-\n", number, offset, bytes, r.units);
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
