/*
 * Updates the gate's selection from switch markers; other units leave it unchanged.
 */
#include "gate.h"

namespace naltoggle {

void update_selection(gate_state* gate, const uint8_t* span_head) {
  if (gate->selection >= SEL_LATCHED || !is_switch_marker(span_head)) return;
  const uint8_t switch_code = span_head[annexb::SWITCH_CODE_OFFSET];
  if (switch_code == annexb::SWITCH_CODE_PASS) {
    gate->selection = SEL_PASS;
  } else if (switch_code == annexb::SWITCH_CODE_LATCH && gate->mode == 1) {
    // In any other mode the latch code drops units, as unknown codes do.
    gate->selection = SEL_LATCHED;
  } else {
    gate->selection = SEL_DROP;
  }
}

}  // namespace naltoggle
