// The marker requests on nalmark's command line: AU:CODE pairs.
//
//   AU    an access unit, counted from 0 in stream order: decimal digits only
//   CODE  on (0xA0), off (0x00), latch (0x55), or a byte in hex (0x12)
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

// Reads one AU:CODE pair. Returns false, leaving *request alone, when the
// text is not one.
bool parse_marker_request(const char* text, marker_request* request);

// Reads every pair of args[0, count) into *requests, ordered by access unit;
// pairs for the same access unit keep the order given. Returns false when
// one does not parse.
bool parse_marker_requests(char* const* args, int count, std::vector<marker_request>* requests);

}  // namespace nalmark
