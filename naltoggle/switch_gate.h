// naltoggle's switch-marker gate: the gate state (the selection and the
// mode) and update_selection, which re-evaluates the selection from each
// unit span. nalmark runs the same gate to foresee what naltoggle will keep
// of a marked stream, so it lives with the marker's shape in the byte
// stream layer (bytestream/switch_marker.h); this header is where naltoggle
// takes it from.
#pragma once

#include "switch_marker.h"

namespace naltoggle {

using annexb::gate_state;
using annexb::update_selection;

}  // namespace naltoggle
