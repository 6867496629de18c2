// The switch marker: the one unit shape that naltoggle acts on and nalmark
// writes and strips, and the gate: what a marker's switch code does to
// copying, for naltoggle's copy and for nalmark's view of what it will keep.
//
// A switch marker is a unit span (start code prefix included) whose byte at
// offset 3 is 0x26 and whose byte at offset 4 is 0x1C or 0x1D. After a
// 3-byte prefix offset 3 is the NAL unit header, read as forbidden_zero_bit
// 0, nal_ref_idc 1, nal_unit_type 6 (an SEI); after a 4-byte prefix it holds
// the prefix's 0x01, so a unit introduced by 00 00 00 01 is never a marker.
// Its switch code is the byte at offset 6.
//
// The marker nalmark writes is the eight bytes 00 00 01 26 1C 01 CODE 80.
#pragma once

#include <cstdint>

namespace annexb {

// Span bytes that settle whether a unit is a marker and what it does: the
// 3-byte prefix, the header byte, the byte after it, one more, the code.
constexpr int MARKER_HEAD_SIZE = 7;
constexpr uint8_t MARKER_HEADER_BYTE = 0x26;
constexpr int SWITCH_CODE_OFFSET = 6;

// Switch codes. Every code but these two turns copying off; SWITCH_CODE_OFF
// is the one nalmark writes for "off".
constexpr uint8_t SWITCH_CODE_PASS = 0xA0;
constexpr uint8_t SWITCH_CODE_LATCH = 0x55;  // on for the rest of the stream in mode 1, off otherwise
constexpr uint8_t SWITCH_CODE_OFF = 0x00;

// The marker as nalmark writes it.
constexpr int MARKER_SIZE = 8;
struct marker_bytes {
  uint8_t bytes[MARKER_SIZE];
};
constexpr marker_bytes make_marker(uint8_t code) { return {{0x00, 0x00, 0x01, MARKER_HEADER_BYTE, 0x1C, 0x01, code, 0x80}}; }

// True while the first known_bytes bytes of a span (the rest not read yet)
// still allow a marker's shape: the shape is settled by offsets 3 and 4.
bool may_be_switch_marker(const uint8_t* span_head, int known_bytes);

// True when the first MARKER_HEAD_SIZE bytes of a span have a marker's shape.
bool is_switch_marker(const uint8_t* span_head);

// What the gate does with the units it meets. A unit is written exactly
// when the selection is not SEL_DROP. Copying is on when a stream begins.
enum gate_selection {
  SEL_DROP,
  SEL_PASS,
  SEL_LATCHED,  // on for the rest of the stream; markers ignored
};

struct gate_state {
  gate_selection selection = SEL_PASS;
  long long mode = 0;  // only the value 1 has an effect: SWITCH_CODE_LATCH latches
};

// What a marker with switch_code does to the selection: SWITCH_CODE_PASS
// turns copying on, SWITCH_CODE_LATCH in mode 1 latches it on, any other code
// turns it off; once latched, nothing changes it.
void apply_switch_code(gate_state* gate, uint8_t switch_code);

// Re-evaluates the selection from a unit span. Reads the bytes at offsets 3,
// 4 and 6 of span_head only. For a span shorter than seven bytes the caller
// passes the bytes that follow it in the stream, which are the zeros of the
// next start code prefix.
void update_selection(gate_state* gate, const uint8_t* span_head);

// Whether a unit is written under the gate's selection.
inline bool gate_writes(const gate_state& gate) { return gate.selection != SEL_DROP; }

}  // namespace annexb
