// The marker requests on nalmark's command line, AU:CODE pairs, and the
// ranges of nalmark ... keep:
//
//   AU    an access unit, counted from 0 in stream order: decimal digits only
//   CODE  on (0xA0), off (0x00), latch (0x55), in any case, or a byte in
//         hex (0x12)
//   A-B:off  short for A:off and an on marker before B + 1: access units A
//         to B cut out, the common cut; the on marker is needless, and not
//         missed, when B is the stream's last access unit
//   A-:off   access units A to the end cut out
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nalmark {

struct marker_request {
  uint64_t access_unit;
  uint8_t code;
  const char* text;  // the pair as given, for messages
  bool closes_range;  // the on marker after A-B:off, before B + 1
};

// Reads one AU:CODE pair, or an A-B:off or A-:off range, into the one or
// two marker requests it stands for, appended to *requests. Returns
// nullptr, or, leaving *requests alone, why the text is none of these.
const char* parse_marker_request(const char* text, std::vector<marker_request>* requests);

// Reads every pair of args[0, count) into *requests, ordered by access unit;
// pairs for the same access unit keep the order given. Returns false when
// one does not parse, with *bad set to it and *why to the reason.
bool parse_marker_requests(char* const* args, int count, std::vector<marker_request>* requests, const char** bad,
                           const char** why);

// What the ranges of nalmark ... keep count, all alike in one command:
//
//   A, A-B, A-                   access units in decode order, A-: to the end
//   frames:A, frames:A-B, frames:A-
//                                display places, from 0 over the whole
//                                stream, as --list shows them
//   time:S-E, time:S-            the pictures shown at S <= pts < E, pts as
//                                --list shows it (to the microsecond)
//
// A time is seconds (3, 3.5) or [HH:]MM:SS[.mmm] as ffmpeg writes times,
// to six decimals, minutes and seconds below 60 after a colon.
enum keep_count {
  KEEP_ACCESS_UNITS,
  KEEP_FRAMES,
  KEEP_TIME,
};

// One range: access units, display places, or microseconds of pts, first
// to last inclusive (time:S-E is S to E - 1 microseconds).
struct keep_range {
  uint64_t first;
  uint64_t last;  // UINT64_MAX: to the end
  const char* text;
};

// Reads every range of args[0, count) into *ranges, ordered by their first
// and with overlapping ones merged, and what they count into *counted.
// Returns false when one does not parse, or counts otherwise than the
// first, with *bad set to it and *why to the reason.
bool parse_keep_ranges(char* const* args, int count, std::vector<keep_range>* ranges, keep_count* counted,
                       const char** bad, const char** why);

// Reads a rate of pictures a second: a number (25, 29.97) or a fraction
// N/D (30000/1001), above 0, into *num / *den, both within 32 bits.
// Returns false when the text is none of these.
bool parse_picture_rate(const char* text, uint32_t* num, uint32_t* den);

}  // namespace nalmark
