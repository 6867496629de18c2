#include "cut_warnings.h"

#include <algorithm>
#include <iterator>

namespace nalmark {

using namespace annexb;

namespace {

void warn(cut_watch* watch, cut_warning kind, uint64_t access_unit, int mode) {
  if (!watch->warnings[kind].said) watch->warnings[kind] = {true, access_unit, mode};
}

}  // namespace

void start_cut_watch(cut_watch* watch) {
  for (int m = 0; m < 2; m++) {
    kept_in_mode& kept = watch->modes[m];
    kept.gate = gate_state{SEL_PASS, m};
    kept.kept = true;
    kept.cut = false;
    std::fill(std::begin(kept.sps_kept), std::end(kept.sps_kept), false);
    std::fill(std::begin(kept.pps_kept), std::end(kept.pps_kept), false);
  }
  std::fill(std::begin(watch->sps_sent), std::end(watch->sps_sent), false);
  std::fill(std::begin(watch->pps_sent), std::end(watch->pps_sent), false);
  watch->markers_here = 0;
  watch->idle_count = 0;
  std::fill(std::begin(watch->warnings), std::end(watch->warnings), cut_warning_record{false, 0, 0});
}

void watch_marker(cut_watch* watch, uint64_t access_unit, uint8_t switch_code) {
  bool changed = false;
  const bool copying = gate_writes(watch->modes[0].gate);
  for (kept_in_mode& m : watch->modes) {
    const int before = m.gate.selection;
    apply_switch_code(&m.gate, switch_code);
    changed = changed || m.gate.selection != before;
  }
  if (changed) return;
  if (watch->idle_count < IDLE_MARKERS_NAMED) watch->idle[watch->idle_count] = {access_unit, switch_code, copying};
  watch->idle_count++;
}

void watch_access_unit(cut_watch* watch, size_t markers_placed) {
  for (kept_in_mode& m : watch->modes) {
    if (!m.kept) m.cut = true;
    m.kept = gate_writes(m.gate);
  }
  watch->markers_here = markers_placed;
}

void watch_parameter_set(cut_watch* watch, int sps_id, int pps_id) {
  for (kept_in_mode& m : watch->modes) {
    if (sps_id >= 0) m.sps_kept[sps_id] = m.kept;
    if (pps_id >= 0) m.pps_kept[pps_id] = m.kept;
  }
  if (sps_id >= 0) watch->sps_sent[sps_id] = true;
  if (pps_id >= 0) watch->pps_sent[pps_id] = true;
}

void watch_picture(cut_watch* watch, uint64_t access_unit, const picture_info& picture) {
  for (int mode = 0; mode < 2; mode++) {
    kept_in_mode& m = watch->modes[mode];
    if (!m.kept) continue;
    if (m.cut && !picture.idr && !picture.recovery_point) warn(watch, WARN_NO_CLEAN_START, access_unit, mode);
    m.cut = false;
    const int pps_id = picture.pps_id;
    const int sps_id = picture.sps_id;
    if ((pps_id >= 0 && watch->pps_sent[pps_id] && !m.pps_kept[pps_id]) ||
        (sps_id >= 0 && watch->sps_sent[sps_id] && !m.sps_kept[sps_id])) {
      warn(watch, WARN_PARAMETERS_DROPPED, access_unit, mode);
    }
  }
  if (watch->markers_here > 0 && picture.completes_pair) warn(watch, WARN_FIELD_PAIR_SPLIT, access_unit, -1);
}

}  // namespace nalmark
