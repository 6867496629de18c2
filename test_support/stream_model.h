// A byte-at-a-time model of the unit filter, kept simple enough to check by
// eye against the Annex B rules: one byte per read, the input stepped back
// over each following start code prefix, one unit in a buffer at a time.
// Tests and the fuzzer compare the streaming reader against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unit_filter.h"

namespace naltoggle {

struct filter_result {
  std::vector<uint8_t> output;
  std::string listing;       // the "nalu N, L bytes" lines
  annexb::stream_failure failure;    // FAIL_NONE, or the format violation that ended the run
  std::vector<long long> returns;  // every read_unit result, the last one 0 or negative
  size_t set_aside_capacity = 0;   // streaming only: bytes set aside for open-fate units
};

filter_result run_model(const std::vector<uint8_t>& input, long long mode);

// Runs the streaming reader over input handed out chunk bytes per read (and,
// when chunk_pattern is not empty, the sizes it lists in turn), with the
// given byte search or, when search is nullptr, the one filter_init picks.
filter_result run_streaming(const std::vector<uint8_t>& input, long long mode, size_t chunk,
                            const std::vector<size_t>& chunk_pattern = {}, const annexb::byte_search* search = nullptr);

}  // namespace naltoggle
