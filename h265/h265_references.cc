#include "h265_references.h"

namespace annexb {

namespace {

// The held picture whose order count is poc, or whose lsb is lsb (when
// by_lsb), among the short-term ones only when short_term_only, and not
// already named; -1 when there is none.
int find_held(const h265_reference_model& model, const bool* named, int64_t poc, bool by_lsb, int64_t max_lsb,
              bool short_term_only) {
  for (int i = 0; i < model.count; i++) {
    const h265_held_picture& p = model.held[i];
    if (named[i] || (short_term_only && p.long_term)) continue;
    const int64_t value = by_lsb ? (int64_t{p.poc} & (max_lsb - 1)) : int64_t{p.poc};
    if (value == poc) return i;
  }
  return -1;
}

}  // namespace

void start_h265_references(h265_reference_model* model) { model->count = 0; }

void apply_h265_rps(h265_reference_model* model, const h265_slice& segment, const h265_sps& sps, int32_t poc,
                    bool irap_no_rasl_output, h265_rps_entries* entries) {
  if (h265_is_irap(segment.nal.type) && irap_no_rasl_output) model->count = 0;
  const h265_picture_rps& rps = segment.rps;
  const int64_t max_lsb = int64_t{1} << sps.log2_max_poc_lsb;
  bool named[H265_HELD_MAX] = {};
  bool long_term[H265_HELD_MAX] = {};
  entries->count = 0;
  auto add = [&](bool used, int found, bool as_long_term) {
    h265_rps_entry& e = entries->entries[entries->count++];
    e.used = used;
    e.found = found >= 0;
    e.held = found >= 0 ? model->held[found] : h265_held_picture{};
    if (found >= 0) {
      named[found] = true;
      long_term[found] = as_long_term;
    }
  };
  for (int i = 0; i < rps.num_long_term && entries->count < H265_MAX_DPB; i++) {
    const h265_long_term_ref& ref = rps.long_term[i];
    int32_t full = 0;
    const bool by_lsb = !ref.msb_present;
    const bool known = by_lsb || h265_long_term_full_poc(ref, poc, sps, &full);
    const int found =
        known ? find_held(*model, named, by_lsb ? int64_t{ref.poc_lsb} : int64_t{full}, by_lsb, max_lsb, false) : -1;
    add(ref.used_by_curr_pic, found, true);
  }
  auto add_short_term = [&](const int32_t* deltas, int count, bool used) {
    for (int i = 0; i < count && entries->count < H265_MAX_DPB; i++) {
      add(used, find_held(*model, named, int64_t{poc} + deltas[i], false, max_lsb, true), false);
    }
  };
  add_short_term(rps.st_curr_before, rps.num_st_curr_before, true);
  add_short_term(rps.st_curr_after, rps.num_st_curr_after, true);
  add_short_term(rps.st_foll, rps.num_st_foll, false);
  // What the set does not name is no reference any more.
  int kept = 0;
  for (int i = 0; i < model->count; i++) {
    if (!named[i]) continue;
    model->held[kept] = model->held[i];
    model->held[kept].long_term = long_term[i];
    kept++;
  }
  model->count = kept;
}

void hold_h265_picture(h265_reference_model* model, int32_t poc, uint64_t picture, uint8_t tag) {
  if (model->count == H265_HELD_MAX) {
    for (int i = 1; i < model->count; i++) model->held[i - 1] = model->held[i];
    model->count--;
  }
  model->held[model->count++] = {poc, false, picture, tag};
}

}  // namespace annexb
