// Switch-marker gate: decides, unit by unit, whether a NAL unit is copied.
// What a marker looks like is annexb/switch_marker.h; what it does to the
// selection is here.
#pragma once

#include <cstdint>

#include "switch_marker.h"

namespace naltoggle {

using annexb::is_switch_marker;
using annexb::MARKER_HEAD_SIZE;
using annexb::may_be_switch_marker;

// Values of gate_state::selection. A unit is written exactly when the
// selection is not SEL_DROP.
constexpr int SEL_UNDECIDED = -1;  // initial value: no marker seen yet
constexpr int SEL_DROP = 0;
constexpr int SEL_PASS = 1;
constexpr int SEL_LATCHED = 2;     // on for the rest of the run; markers ignored

struct gate_state {
  int selection = SEL_UNDECIDED;
  long long mode = 0;  // only the value 1 has an effect
};

// Re-evaluates the selection from a unit span. Reads the bytes at offsets 3,
// 4 and 6 of span_head only. For a span shorter than seven bytes the caller
// passes the bytes that follow it in the stream, which are the zeros of the
// next start code prefix.
void update_selection(gate_state* gate, const uint8_t* span_head);

}  // namespace naltoggle
