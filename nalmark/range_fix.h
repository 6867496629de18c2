// The fixes that keep frames: and time: name for a cut that will not show
// exactly the pictures asked for, each checked by the cut watch before it
// is named.
//
// Two ranges keep the same access units up to the first one that one
// keeps and the other does not, so the cut watch of the one, copied there
// (a trial), is the cut watch of the other from there on. The run's reader
// learns each access unit's display place from the scout as it begins, and
// forks trials of the ranges that would fix the cut:
//
// - at the start, the nearest random access point (IDR, CRA, BLA, a
//   recovery point) shown before the first range's start, when nothing
//   decoded before it is shown after it: the range starts at its place;
// - at the start too, the first random access point shown inside the
//   first range when nothing of the range was decoded before it: the
//   range starts there, leaving out its leading pictures;
// - at the end, the first access unit shown after the last range: the
//   range runs on to the next clean end (below), the pictures up to there
//   kept as well.
//
// A clean end is a display place X such that the pictures shown up to X
// are the pictures decoded up to some access unit M (each codec decodes a
// picture's references before it): a cut that ends at X keeps what a cut
// that ends later keeps up to M, and drops all after. So a trial stops at
// the first clean end at or past its end, its model then the cut's whole,
// and the nearest clean end at or before the last range's end is exact
// when the cut watch of the run (or of a trial of the start) warns of no
// access unit up to its M.
//
// A trial is followed as keep follows the run: its own edges, and a copy
// of every parameter set its kept pictures need that it does not hold, as
// keep would send. Memory: three trials and CLEAN_ENDS_KEPT clean ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access_units.h"
#include "cut_watch.h"
#include "keep.h"
#include "mark_args.h"
#include "scout.h"

namespace nalmark {

enum range_trial_kind { TRIAL_START, TRIAL_LEADING, TRIAL_END, RANGE_TRIALS };

// One candidate: the ranges as the fix would have them, and its cut watch
// from the access unit where they first keep otherwise.
struct range_trial {
  cut_watch watch;
  keep_range* ranges = nullptr;  // owned, range_count of them
  bool active = false;           // being followed
  bool keeping = false;          // the access unit being read
  bool stopped = false;          // its watch was finished where it stopped
  bool exact = false;            // it stopped, and its watch warned of nothing
  bool forked = false;           // it was forked once (TRIAL_LEADING and TRIAL_END are forked once only)
  uint64_t from = 0;             // the access unit it was forked at
  scout_random random = RANDOM_NONE;  // TRIAL_START, TRIAL_LEADING: what that access unit is
  uint64_t stop_at = 0;          // it stops at the first clean end whose last is at least this
  uint64_t last = 0;             // where it stopped: the last of its last range, in the count of the ranges
};

// A clean end: the last of a range that ends there (a display place, or a
// microsecond before the next picture's pts), and the last access unit
// decoded up to it.
struct clean_end {
  uint64_t last;
  uint64_t access_unit;
};
constexpr size_t CLEAN_ENDS_KEPT = 64;

struct range_fixer {
  bool on = false;
  keep_count counted = KEEP_FRAMES;
  const keep_range* ranges = nullptr;  // the user's, borrowed
  size_t range_count = 0;
  range_trial* trials = nullptr;       // RANGE_TRIALS, owned
  // The access units taken so far, in decode order.
  scout_place place;            // the one being read
  bool any_shown = false;
  uint64_t max_at = 0;          // of the pictures shown so far
  uint64_t max_display = 0;
  uint64_t last_end = 0;        // the last, in the ranges' count, of a range that would end at max_display
  uint64_t pictures = 0;        // pictures shown so far (a field pair once)
  uint64_t last_display = 0;    // of the access unit shown last
  bool end_was_clean = false;   // a clean end fell on the last range's end
  clean_end ends[CLEAN_ENDS_KEPT];  // the latest, within the last range
  size_t end_count = 0;             // all of them
  // The RASL pictures of the CRA picture that begins a range, left out.
  bool last_kept = false;  // keep kept the access unit before
  bool rasl_open = false;
  uint64_t rasl_cra = 0;
  uint64_t rasl_count = 0;
  uint64_t rasl_first = 0;
  uint64_t rasl_last = 0;
};

// Sets up the fixer of keep's ranges (ordered and merged). Returns false
// when there is no memory.
bool fixer_init(range_fixer* fix, keep_count counted, const keep_range* ranges, size_t range_count);
void fixer_release(range_fixer* fix);

// Access unit `number` begins, found so by the scout; the run's watch has
// not taken it yet, and keep was keeping the access unit before or not.
// Trials stop and fork here.
void fixer_before(range_fixer* fix, uint64_t number, const scout_place& place, const cut_watch& run, bool was_keeping);

// The same access unit, once keep has decided it: each trial's edge.
void fixer_access_unit(range_fixer* fix, uint64_t number, bool kept);

// What the run's watch is told, told to each trial too; a picture's
// parameter sets as keep would send them for the trial.
void fixer_parameter_set(range_fixer* fix, parameter_set_kind kind, int id, uint64_t content);
void fixer_end_of_sequence(range_fixer* fix);
void fixer_picture(range_fixer* fix, uint64_t number, const annexb::picture_info& picture, const keep_state& keep);
void fixer_slice(range_fixer* fix, const annexb::h264_slice& slice, const annexb::h264_sps& sps);
void fixer_h265_segment(range_fixer* fix, const annexb::h265_slice& segment, const annexb::h265_sps& sps);

// The stream ended: the trials still followed stop.
void fixer_finish(range_fixer* fix);

// The nearest clean end at or before the last range's end that the watch
// (finished) warns of nothing up to, at or past the last range's first
// (first_at_least, for a trial whose last range starts elsewhere);
// nullptr when none.
const clean_end* exact_clean_end(const range_fixer& fix, const cut_watch& watch, uint64_t first_at_least);

}  // namespace nalmark
