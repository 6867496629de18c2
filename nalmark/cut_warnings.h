// What naltoggle keeps of a marked stream, in mode 0 and in mode 1, as the
// markers nalmark places decide, and the warnings of cuts that will not
// decode, each said once:
//
// - the first access unit kept after a cut is no IDR picture and has no
//   recovery point;
// - a kept picture's SPS or PPS was last sent in a dropped access unit;
// - a marker stands between the two fields of a pair.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access_units.h"
#include "h264_syntax.h"
#include "switch_marker.h"

namespace nalmark {

enum cut_warning {
  WARN_NO_CLEAN_START,      // the first access unit kept after a cut is no IDR and has no recovery point
  WARN_PARAMETERS_DROPPED,  // a kept picture's SPS or PPS was last sent in a dropped access unit
  WARN_FIELD_PAIR_SPLIT,    // a marker between the two fields of a pair
  CUT_WARNINGS,
};

// A warning as it was first met.
struct cut_warning_record {
  bool said;
  uint64_t access_unit;
  int mode;  // naltoggle's mode it holds for, or -1 for both
};

// What naltoggle keeps in one of its modes, 0 or 1, as the markers placed
// so far decide: its gate; whether the access unit being read is kept;
// whether one was dropped since the last one kept; and whether each
// parameter set was last sent in a kept one.
struct kept_in_mode {
  annexb::gate_state gate;
  bool kept;
  bool cut;
  bool sps_kept[annexb::MAX_SPS];
  bool pps_kept[annexb::MAX_PPS];
};

// A marker that changes nothing in either mode: an on marker while copying
// is on, an off marker while it is off.
struct idle_marker {
  uint64_t access_unit;
  uint8_t code;
  bool copying;  // whether copying was on there, in mode 0
};
constexpr size_t IDLE_MARKERS_NAMED = 8;

struct cut_watch {
  kept_in_mode modes[2];
  idle_marker idle[IDLE_MARKERS_NAMED];  // the first ones
  size_t idle_count;                      // all of them
  bool sps_sent[annexb::MAX_SPS];
  bool pps_sent[annexb::MAX_PPS];
  size_t markers_here;  // markers placed before the access unit being read
  cut_warning_record warnings[CUT_WARNINGS];
};

void start_cut_watch(cut_watch* watch);

// A marker with switch_code placed in front of access unit access_unit,
// which begins.
void watch_marker(cut_watch* watch, uint64_t access_unit, uint8_t switch_code);

// An access unit begins, with markers_placed markers (given to watch_marker)
// in front of it.
void watch_access_unit(cut_watch* watch, size_t markers_placed);

// A parameter set sent in the access unit being read.
void watch_parameter_set(cut_watch* watch, int sps_id, int pps_id);

// The access unit being read, number access_unit, holds picture: does what
// naltoggle keeps of it decode?
void watch_picture(cut_watch* watch, uint64_t access_unit, const annexb::picture_info& picture);

}  // namespace nalmark
