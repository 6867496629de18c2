#include "switch_marker.h"

namespace annexb {

bool may_be_switch_marker(const uint8_t* span_head, int known_bytes) {
  if (known_bytes > 3 && span_head[3] != MARKER_HEADER_BYTE) return false;
  return known_bytes <= 4 || span_head[4] == 0x1C || span_head[4] == 0x1D;
}

bool is_switch_marker(const uint8_t* span_head) { return may_be_switch_marker(span_head, MARKER_HEAD_SIZE); }

void apply_switch_code(gate_state* gate, uint8_t switch_code) {
  if (gate->selection == SEL_LATCHED) return;
  if (switch_code == SWITCH_CODE_PASS) {
    gate->selection = SEL_PASS;
  } else if (switch_code == SWITCH_CODE_LATCH && gate->mode == 1) {
    gate->selection = SEL_LATCHED;
  } else {
    gate->selection = SEL_DROP;
  }
}

void update_selection(gate_state* gate, const uint8_t* span_head) {
  if (gate->selection == SEL_LATCHED || !is_switch_marker(span_head)) return;
  apply_switch_code(gate, span_head[SWITCH_CODE_OFFSET]);
}

}  // namespace annexb
