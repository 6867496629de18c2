#include "switch_marker.h"

namespace annexb {

bool may_be_switch_marker(const uint8_t* span_head, int known_bytes) {
  // The count is checked before each read, so bytes not yet known stay untouched; three or fewer
  // give true.
  if (known_bytes > 3 && span_head[3] != MARKER_HEADER_BYTE) return false;
  return known_bytes <= 4 || span_head[4] == 0x1C || span_head[4] == 0x1D;
}

bool is_switch_marker(const uint8_t* span_head) { return may_be_switch_marker(span_head, MARKER_HEAD_SIZE); }

}  // namespace annexb
