// nalmark strip: copies an Annex B byte stream (H.264 or H.265) byte for
// byte without the units shaped like a switch marker. A unit behind a
// 3-byte prefix whose header byte is 0x26 and whose next byte is 0x1C or
// 0x1D goes: its prefix and payload, not its trailing zeros, so a stream
// that nalmark marked comes back byte for byte. Each unit taken out is
// listed as "removed nalu N, L bytes".
#pragma once

#include <cstdint>

#include "output_queue.h"
#include "scanner.h"
#include "switch_marker.h"

namespace nalmark {

// The stripping of one run, a consumer of the scanner; the queue and the
// failure record are borrowed. A fresh one (its initialisers) is set up
// with strip_init.
struct strip_state {
  annexb::annexb_scanner scan;
  annexb::output_queue* out = nullptr;
  annexb::failure_record* failure = nullptr;
  uint64_t unit_count = 0;     // units begun so far
  uint64_t pending_zeros = 0;  // zeros not written yet, in front of the next unit
  // The unit being read: its first bytes, until they tell whether it goes.
  uint8_t head[annexb::MARKER_HEAD_SIZE];
  int head_len = 0;
  int prefix_len = 0;
  uint64_t unit_len = 0;  // prefix and payload bytes so far
  enum { UNDECIDED, KEPT, REMOVED } fate = KEPT;
};

bool strip_init(strip_state* st, annexb::byte_source input, annexb::output_queue* out, annexb::failure_record* failure);
void strip_release(strip_state* st);

// Strips the whole stream; what is queued is left to the caller to flush.
void strip_stream(strip_state* st);

}  // namespace nalmark
