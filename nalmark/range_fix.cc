#include "range_fix.h"

#include <algorithm>
#include <new>

namespace nalmark {

using namespace annexb;

namespace {

// An extension that finds no clean end within this many access units of
// its fork is given up: the look-ahead of any stream is shorter.
constexpr uint64_t END_TRIAL_MAX = 4 * DISPLAY_RING;

// The trial stops: its watch judges the cut as one that ends here.
void stop_trial(range_trial* t, uint64_t last) {
  finish_cut_watch(&t->watch);
  t->exact = t->watch.warning_count == 0 && t->watch.warnings_untold == 0;
  t->last = last;
  t->active = false;
  t->stopped = true;
}

// Whether the run's watch has warned of nothing so far.
bool run_silent(const cut_watch& run) {
  if (run.warning_count > 0) return false;
  for (const kept_in_mode& m : run.modes) {
    if (m.closed_count > 0 || std::find(m.said, m.said + CUT_WARNING_KINDS, true) != m.said + CUT_WARNING_KINDS) {
      return false;
    }
  }
  return true;
}

// Forks a trial from the run's watch at access unit `number`, with the
// user's ranges but for one bound.
void fork_trial(range_fixer* fix, range_trial_kind kind, const cut_watch& run, bool was_keeping, uint64_t number,
                scout_random random) {
  range_trial& t = fix->trials[kind];
  t.watch = run;
  std::copy(fix->ranges, fix->ranges + fix->range_count, t.ranges);
  keep_range& first = t.ranges[0];
  keep_range& last = t.ranges[fix->range_count - 1];
  if (kind == TRIAL_END) {
    t.stop_at = last.last + 1;
    last.last = UINT64_MAX;
  } else {
    first.first = fix->place.at;
    t.stop_at = last.last;
  }
  t.active = true;
  t.forked = true;
  t.stopped = false;
  t.exact = false;
  t.keeping = was_keeping;
  t.from = number;
  t.random = random;
}

// A clean end after access unit `number` - 1: the trials that end there
// stop, and one within the last range is kept.
void take_clean_end(range_fixer* fix, uint64_t number) {
  const clean_end end{fix->last_end, number - 1};
  for (int k = 0; k < RANGE_TRIALS; k++) {
    range_trial& t = fix->trials[k];
    if (t.active && end.last >= t.stop_at) stop_trial(&t, end.last);
  }
  const keep_range& last = fix->ranges[fix->range_count - 1];
  if (last.last == UINT64_MAX || end.last > last.last || end.last < last.first) return;
  if (end.last == last.last) fix->end_was_clean = true;
  fix->ends[fix->end_count % CLEAN_ENDS_KEPT] = end;
  fix->end_count++;
}

}  // namespace

bool fixer_init(range_fixer* fix, keep_count counted, const keep_range* ranges, size_t range_count) {
  fix->counted = counted;
  fix->ranges = ranges;
  fix->range_count = range_count;
  if (range_count == 0) return true;
  fix->trials = new (std::nothrow) range_trial[RANGE_TRIALS];
  if (fix->trials == nullptr) return false;
  for (int k = 0; k < RANGE_TRIALS; k++) {
    fix->trials[k].ranges = new (std::nothrow) keep_range[range_count];
    if (fix->trials[k].ranges == nullptr) return false;
  }
  fix->on = true;
  return true;
}

void fixer_release(range_fixer* fix) {
  if (fix->trials != nullptr) {
    for (int k = 0; k < RANGE_TRIALS; k++) delete[] fix->trials[k].ranges;
  }
  delete[] fix->trials;
  fix->trials = nullptr;
  fix->on = false;
}

void fixer_before(range_fixer* fix, uint64_t number, const scout_place& place, const cut_watch& run, bool was_keeping) {
  fix->place = place;
  range_trial& end_trial = fix->trials[TRIAL_END];
  if (end_trial.active && number - end_trial.from > END_TRIAL_MAX) end_trial.active = false;
  if (!place.shown) return;
  // The second field of a pair shows at its first's place: no end falls
  // between them.
  const bool second_field = fix->any_shown && place.display == fix->last_display;
  if (!second_field && fix->any_shown && fix->max_display + 1 == fix->pictures) take_clean_end(fix, number);
  const keep_range& first = fix->ranges[0];
  const keep_range& last = fix->ranges[fix->range_count - 1];
  if (place.random != RANDOM_NONE) {
    if (place.at < first.first && (!fix->any_shown || fix->max_at < place.at)) {
      // Nothing decoded before it is shown after it: a range from here
      // keeps what the run keeps up to here.
      fork_trial(fix, TRIAL_START, run, was_keeping, number, place.random);
    } else if (place.at > first.first && place.at <= first.last && (!fix->any_shown || fix->max_at < first.first) &&
               !fix->trials[TRIAL_LEADING].forked) {
      // The range's pictures before it are its leading pictures.
      fork_trial(fix, TRIAL_LEADING, run, was_keeping, number, place.random);
    }
    // After an IDR or BLA picture that the run reached in the range with
    // no warning, no picture refers to one before it: the start is exact.
    if ((place.random == RANDOM_IDR || place.random == RANDOM_BLA) && fix->any_shown && fix->max_at >= first.first &&
        run_silent(run)) {
      fix->trials[TRIAL_START].active = false;
      fix->trials[TRIAL_LEADING].active = false;
    }
  }
  if (last.last != UINT64_MAX && place.at > last.last && !end_trial.forked && !fix->end_was_clean) {
    fork_trial(fix, TRIAL_END, run, was_keeping, number, RANDOM_NONE);
  }
  if (!second_field) fix->pictures++;
  if (!fix->any_shown || place.display > fix->max_display) {
    fix->max_display = place.display;
    fix->last_end = fix->counted == KEEP_TIME ? place.next_at - 1 : place.at;
  }
  fix->max_at = fix->any_shown ? std::max(fix->max_at, place.at) : place.at;
  fix->any_shown = true;
  fix->last_display = place.display;
}

void fixer_access_unit(range_fixer* fix, uint64_t number, bool kept) {
  const scout_place& place = fix->place;
  for (int k = 0; k < RANGE_TRIALS; k++) {
    range_trial& t = fix->trials[k];
    if (!t.active) continue;
    const bool keeping = place.shown ? in_keep_ranges(t.ranges, fix->range_count, place.at) : t.keeping;
    const bool edge = keeping != t.keeping;
    if (edge) watch_marker(&t.watch, number, keeping ? SWITCH_CODE_PASS : SWITCH_CODE_OFF);
    watch_access_unit(&t.watch, edge ? 1 : 0);
    t.keeping = keeping;
  }
  // The RASL pictures of a CRA picture that begins a range, which the
  // range leaves out: they are shown before it.
  if (place.random != RANDOM_NONE) {
    fix->rasl_open = place.random == RANDOM_CRA && kept && !fix->last_kept && fix->rasl_count == 0;
    if (fix->rasl_open) fix->rasl_cra = number;
  } else if (fix->rasl_open && place.rasl && !kept) {
    if (fix->rasl_count == 0) fix->rasl_first = number;
    fix->rasl_count++;
    fix->rasl_last = number;
  } else if (fix->rasl_open && !place.rasl) {
    fix->rasl_open = false;
  }
  fix->last_kept = kept;
}

void fixer_parameter_set(range_fixer* fix, parameter_set_kind kind, int id, uint64_t content) {
  for (int k = 0; k < RANGE_TRIALS; k++) {
    if (fix->trials[k].active) watch_parameter_set(&fix->trials[k].watch, kind, id, content);
  }
}

void fixer_end_of_sequence(range_fixer* fix) {
  for (int k = 0; k < RANGE_TRIALS; k++) {
    if (fix->trials[k].active) watch_end_of_sequence(&fix->trials[k].watch);
  }
}

void fixer_picture(range_fixer* fix, uint64_t number, const picture_info& picture, const keep_state& keep) {
  for (int k = 0; k < RANGE_TRIALS; k++) {
    range_trial& t = fix->trials[k];
    if (!t.active) continue;
    // keep sends again each set a kept picture needs that its own access
    // unit does not carry, when the output lacks it: the trial's decoder
    // then holds it as sent.
    cut_watch& w = t.watch;
    for (kept_in_mode& m : w.modes) {
      if (!m.kept) continue;
      if (picture.vps_id >= 0 && !picture.carries_vps && keep_can_send(&keep, PARAMETERS_VPS, picture.vps_id)) {
        m.vps_held[picture.vps_id] = w.vps_sent[picture.vps_id];
      }
      if (picture.sps_id >= 0 && !picture.carries_sps && keep_can_send(&keep, PARAMETERS_SPS, picture.sps_id)) {
        m.sps_held[picture.sps_id] = w.sps_sent[picture.sps_id];
      }
      if (picture.pps_id >= 0 && !picture.carries_pps && keep_can_send(&keep, PARAMETERS_PPS, picture.pps_id)) {
        m.pps_held[picture.pps_id] = w.pps_sent[picture.pps_id];
      }
    }
    watch_picture(&w, number, picture);
  }
}

void fixer_slice(range_fixer* fix, const h264_slice& slice, const h264_sps& sps) {
  for (int k = 0; k < RANGE_TRIALS; k++) {
    if (fix->trials[k].active) watch_slice(&fix->trials[k].watch, slice, sps);
  }
}

void fixer_h265_segment(range_fixer* fix, const h265_slice& segment, const h265_sps& sps) {
  for (int k = 0; k < RANGE_TRIALS; k++) {
    if (fix->trials[k].active) watch_h265_segment(&fix->trials[k].watch, segment, sps);
  }
}

void fixer_finish(range_fixer* fix) {
  if (!fix->on) return;
  for (int k = 0; k < RANGE_TRIALS; k++) {
    if (fix->trials[k].active) stop_trial(&fix->trials[k], fix->last_end);
  }
}

const clean_end* exact_clean_end(const range_fixer& fix, const cut_watch& watch, uint64_t first_at_least) {
  if (watch.warnings_untold > 0) return nullptr;
  uint64_t first_warned = UINT64_MAX;
  for (size_t k = 0; k < watch.warning_count; k++) first_warned = std::min(first_warned, watch.warnings[k].access_unit);
  const size_t kept = std::min(fix.end_count, CLEAN_ENDS_KEPT);
  for (size_t k = 0; k < kept; k++) {
    const clean_end& end = fix.ends[(fix.end_count - 1 - k) % CLEAN_ENDS_KEPT];
    if (end.access_unit < first_warned && end.last >= first_at_least) return &end;
  }
  return nullptr;
}

}  // namespace nalmark
