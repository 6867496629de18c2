// The marker requests on nalmark's command line: AU:CODE pairs.
//
//   AU    an access unit, counted from 0 in stream order: decimal digits only
//   CODE  on (0xA0), off (0x00), latch (0x55), in any case, or a byte in
//         hex (0x12)
//   A-B:off  short for A:off and an on marker before B + 1: access units A
//         to B cut out, the common cut
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nalmark {

struct marker_request {
  uint64_t access_unit;
  uint8_t code;
  const char* text;  // the pair as given, for messages
};

// Reads one AU:CODE pair, or an A-B:off range, into the one or two marker
// requests it stands for, appended to *requests. Returns false, leaving
// *requests alone, when the text is neither.
bool parse_marker_request(const char* text, std::vector<marker_request>* requests);

// Reads every pair of args[0, count) into *requests, ordered by access unit;
// pairs for the same access unit keep the order given. Returns false when
// one does not parse, with *bad set to it.
bool parse_marker_requests(char* const* args, int count, std::vector<marker_request>* requests, const char** bad);

}  // namespace nalmark
