// Switch-marker gate: decides, unit by unit, whether a NAL unit is copied.
//
// A switch marker is a unit span (start code prefix included) whose byte at
// offset 3 is 0x26 (nal_ref_idc 1, nal_unit_type 6 after a 3-byte prefix)
// and whose byte at offset 4 is 0x1C or 0x1D. Its switch code is the byte at
// offset 6. After a 4-byte prefix offset 3 holds the prefix's 0x01, so a
// unit introduced by 00 00 00 01 is never a marker.
#pragma once

#include <cstdint>

namespace naltoggle {

// Values of gate_state::selection. A unit is written exactly when the
// selection is not SEL_DROP.
constexpr int SEL_UNDECIDED = -1;  // initial value: no marker seen yet
constexpr int SEL_DROP = 0;
constexpr int SEL_PASS = 1;
constexpr int SEL_LATCHED = 2;     // on for the rest of the run; markers ignored

// Offsets into a unit span that the gate reads; a caller passes at least
// MARKER_HEAD_SIZE readable bytes.
constexpr int MARKER_HEAD_SIZE = 7;
constexpr uint8_t MARKER_HEADER_BYTE = 0x26;
constexpr uint8_t SWITCH_CODE_PASS = 0xA0;
constexpr uint8_t SWITCH_CODE_LATCH = 0x55;  // latches only when mode is 1

struct gate_state {
  int selection = SEL_UNDECIDED;
  long long mode = 0;  // only the value 1 has an effect
};

// True when the first MARKER_HEAD_SIZE bytes of a span have a marker's shape.
bool is_switch_marker(const uint8_t* span_head);

// True while the first known_bytes bytes of a span (the rest not read yet)
// still allow a marker's shape: the shape is settled by offsets 3 and 4.
bool may_be_switch_marker(const uint8_t* span_head, int known_bytes);

// Re-evaluates the selection from a unit span. Reads the bytes at offsets 3,
// 4 and 6 of span_head only. For a span shorter than seven bytes the caller
// passes the bytes that follow it in the stream, which are the zeros of the
// next start code prefix.
void update_selection(gate_state* gate, const uint8_t* span_head);

}  // namespace naltoggle
