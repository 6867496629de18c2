/*
 * Runs an input through two forms of the unit filter and returns both results in one shape for
 * comparison. run_model finds the units itself, byte by byte, and leaves the choice of what to
 * keep to update_selection. run_streaming drives the streaming reader over memory until read_unit
 * returns zero or less.
 */
#include "stream_model.h"

#include "test_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace naltoggle {

using namespace annexb;

namespace {

// True when the first `zeros` bytes at p are 0x00 and the next one is 0x01.
bool is_start_code(const uint8_t* p, int zeros) {
  for (int z = 0; z < zeros; z++) {
    if (p[z] != 0) return false;
  }
  return p[zeros] == 0x01;
}

}  // namespace

filter_result run_model(const std::vector<uint8_t>& input, long long mode) {
  filter_result result{{}, {}, FAIL_NONE, {}};
  size_t pos = 0;
  bool eof = false;
  bool first_unit = true;
  long long unit_count = 0;
  gate_state gate{SEL_PASS, mode};
  std::vector<uint8_t> buffer;
  auto list = [&](long long number, size_t n) {
    char line[64];
    std::snprintf(line, sizeof line, "nalu %lld, %zu bytes\n", number, n);
    result.listing += line;
  };

  for (;;) {
    size_t i = 0;
    // A read that finds no byte sets eof and stores a non-zero value.
    auto read_byte = [&]() {
      // The 0xFF ends a run of zeros and cannot complete a start code, but it counts in i.
      const uint8_t value = pos < input.size() ? input[pos++] : (eof = true, uint8_t{0xFF});
      if (buffer.size() <= i) buffer.resize(i + 1);
      buffer[i++] = value;
    };
    long long r = 0;
    while (!eof) {
      read_byte();
      if (buffer[i - 1] != 0) break;
    }
    if (eof) {
      // Nothing was read because the previous pass met the end: a normal finish. Empty input gets
      // here with i at 1 and fails.
      if (i == 0) {
        result.returns.push_back(0);
        return result;
      }
      result.failure = FAIL_CANT_READ_START_CODE;
      r = -1;
    } else if (buffer[i - 1] != 0x01 || i < 3) {
      result.failure = FAIL_NO_START_CODE;
      r = -1;
    }
    // 00 00 00 00 01 gives i = 5 and lead = 1. Below 3 the subtraction wraps, but r is then -1 and
    // lead goes unused.
    const size_t lead = i == 3 ? 0 : i - 4;
    // The leading_zero_8bits rule: extra zeros only before the first unit.
    // It cannot be broken, since the input is stepped back over every
    // later prefix; the fuzzer would stop here if it ever were.
    if (r == 0 && !first_unit && lead > 0) std::abort();
    if (r < 0) {
      result.returns.push_back(r);
      return result;
    }
    first_unit = false;

    bool four = false;
    bool three = false;
    while (!eof) {
      read_byte();
      // The prefix already read keeps i - 4 in bounds. Testing the longer form first leaves its
      // extra zero to the next unit.
      four = is_start_code(&buffer[i - 4], 3);
      if (!four) three = is_start_code(&buffer[i - 3], 2);
      if (four || three) break;
    }
    size_t n;
    if (four || three) {
      const size_t prefix = four ? 4 : 3;
      // The next pass reads this prefix again as its own. For 00 00 01 65 00 00 01, i is 7 and n
      // is 4, start code included.
      pos -= prefix;
      n = i - prefix - lead;
      if (buffer.size() < lead + MARKER_HEAD_SIZE) buffer.resize(lead + MARKER_HEAD_SIZE, 0);
      update_selection(&gate, &buffer[lead]);
      if (gate.selection != SEL_DROP) {
        result.output.insert(result.output.end(), buffer.begin() + static_cast<long>(lead),
                             buffer.begin() + static_cast<long>(lead + n));
        list(unit_count, n);
      }
      unit_count++;
    } else {
      // Index i - 1 holds the end-of-input 0xFF, so zeros are counted back from i - 2; the 01 of
      // the start code stops the loop.
      size_t trailing = 0;
      while (buffer[i - 2 - trailing] == 0) trailing++;
      n = i - 1 - lead - trailing;
      // The last unit does not go through update_selection, so the selection left by the unit
      // before it applies.
      if (gate.selection != SEL_DROP) {
        result.output.insert(result.output.end(), buffer.begin() + static_cast<long>(lead),
                             buffer.begin() + static_cast<long>(lead + n));
        list(unit_count, n);
      }
    }
    result.returns.push_back(static_cast<long long>(n));
  }
}

filter_result run_streaming(const std::vector<uint8_t>& input, long long mode, size_t chunk,
                            const std::vector<size_t>& chunk_pattern, const byte_search* search) {
  filter_result result{{}, {}, FAIL_NONE, {}};
  memory_source src{&input, 0, chunk, chunk_pattern, 0};
  filter_state fs;
  filter_init(&fs, byte_source{read_memory, &src}, byte_sink{append_memory<std::vector<uint8_t>>, &result.output},
              byte_sink{append_memory<std::string>, &result.listing}, mode);
  if (search != nullptr) fs.scan.search = search;
  long long r;
  do {
    r = read_unit(&fs);
    result.returns.push_back(r);
  } while (r > 0);
  filter_flush(&fs);
  // The failure and the capacity are copied out before filter_release gets the state.
  result.failure = fs.failure.kind;
  result.set_aside_capacity = fs.unit.set_aside_capacity;
  filter_release(&fs);
  return result;
}

}  // namespace naltoggle
