// A running hash of a unit's content, by which the cut watch tells whether
// a cut's decoder holds a parameter set as the stream's did: its bytes
// after the start code, whatever the prefix, so that a copy nalmark sends
// again hashes as the unit it copies.
#pragma once

#include <cstdint>

namespace nalmark {

// Given in pieces (data nullptr for size zero bytes). Never 0, which the
// cut watch keeps for "none".
struct content_hash {
  uint64_t value;
  bool in_prefix;  // the start code's 01 not yet passed
};
content_hash start_content_hash();
void add_to_content_hash(content_hash* hash, const uint8_t* data, uint64_t size);

}  // namespace nalmark
