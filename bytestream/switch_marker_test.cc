#include "switch_marker.h"

#include <gtest/gtest.h>

namespace annexb {
namespace {

struct gate_case {
  const char* name;
  gate_selection before;
  long long mode;
  uint8_t head[MARKER_HEAD_SIZE];
  gate_selection after;
};

// Heads are the first seven bytes of a span, prefix included.
const gate_case GATE_CASES[] = {
    {"pass code turns copying on", SEL_DROP, 0, {0, 0, 1, 0x26, 0x1C, 0x01, 0xA0}, SEL_PASS},
    {"pass code with 1D", SEL_DROP, 0, {0, 0, 1, 0x26, 0x1D, 0x01, 0xA0}, SEL_PASS},
    {"other code turns copying off", SEL_PASS, 0, {0, 0, 1, 0x26, 0x1C, 0x01, 0x00}, SEL_DROP},
    {"0x55 without mode 1 turns copying off", SEL_PASS, 0, {0, 0, 1, 0x26, 0x1D, 0x01, 0x55}, SEL_DROP},
    {"0x55 with mode 2 turns copying off", SEL_PASS, 2, {0, 0, 1, 0x26, 0x1D, 0x01, 0x55}, SEL_DROP},
    {"0x55 with mode -1 turns copying off", SEL_PASS, -1, {0, 0, 1, 0x26, 0x1D, 0x01, 0x55}, SEL_DROP},
    {"0x55 with mode 1 latches", SEL_DROP, 1, {0, 0, 1, 0x26, 0x1D, 0x01, 0x55}, SEL_LATCHED},
    {"latched ignores an off marker", SEL_LATCHED, 1, {0, 0, 1, 0x26, 0x1C, 0x01, 0x00}, SEL_LATCHED},
    {"latched ignores a pass marker", SEL_LATCHED, 0, {0, 0, 1, 0x26, 0x1C, 0x01, 0xA0}, SEL_LATCHED},
    {"4-byte prefix is never a marker", SEL_PASS, 0, {0, 0, 0, 1, 0x26, 0x1C, 0x01}, SEL_PASS},
    {"other header byte", SEL_PASS, 0, {0, 0, 1, 0x06, 0x1C, 0x01, 0x00}, SEL_PASS},
    {"other second byte", SEL_DROP, 0, {0, 0, 1, 0x26, 0x1E, 0x01, 0xA0}, SEL_DROP},
    {"ordinary unit keeps the selection", SEL_DROP, 0, {0, 0, 0, 1, 0x41, 0x9A, 0}, SEL_DROP},
    {"short marker reads the next prefix's zero", SEL_PASS, 0, {0, 0, 1, 0x26, 0x1C, 0, 0}, SEL_DROP},
};

TEST(Gate, CopyingIsOnAtTheStart) { EXPECT_TRUE(gate_writes(gate_state{})); }

TEST(Gate, SelectionAfterOneUnit) {
  for (const gate_case& c : GATE_CASES) {
    gate_state gate{c.before, c.mode};
    update_selection(&gate, c.head);
    EXPECT_EQ(gate.selection, c.after) << c.name;
    EXPECT_EQ(gate.mode, c.mode) << c.name;
  }
}

}  // namespace
}  // namespace annexb
