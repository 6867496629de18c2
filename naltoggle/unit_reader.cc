#include "unit_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace naltoggle {

namespace {

// 00 00 00 01; its last three bytes are the 3-byte prefix. Used for a prefix
// that straddled a block edge and so is no longer in the block.
const uint8_t FOUR_BYTE_PREFIX[4] = {0, 0, 0, 1};

void fail(filter_state* fs, filter_failure kind, int err) {
  if (fs->failure.kind != FAIL_NONE) return;
  fs->failure = {kind, err};
}

// Takes over a failure of the output queue, so that the run stops there.
bool note_output(filter_state* fs, bool queued) {
  if (!queued) fail(fs, FAIL_WRITE_OUTPUT, fs->out.output_errno);
  return queued;
}

// Copies size span bytes (zeros when data is nullptr) after what the open
// unit has set aside so far.
bool set_aside(filter_state* fs, const uint8_t* data, uint64_t size) {
  open_unit* u = &fs->unit;
  if (size > u->set_aside_capacity - u->set_aside_len) {
    size_t capacity = std::max<size_t>(u->set_aside_capacity, 4096);
    while (capacity - u->set_aside_len < size) {
      if (capacity > SIZE_MAX / 2) {
        fail(fs, FAIL_NO_MEMORY, 0);
        return false;
      }
      capacity *= 2;
    }
    auto* grown = static_cast<uint8_t*>(std::realloc(u->set_aside, capacity));
    if (grown == nullptr) {
      fail(fs, FAIL_NO_MEMORY, 0);
      return false;
    }
    u->set_aside = grown;
    u->set_aside_capacity = capacity;
  }
  const auto n = static_cast<size_t>(size);
  if (data != nullptr) {
    std::memcpy(u->set_aside + u->set_aside_len, data, n);
  } else {
    std::memset(u->set_aside + u->set_aside_len, 0, n);
  }
  u->set_aside_len += n;
  return true;
}

// Ends the open fate of the unit: what it has taken so far is written or
// dropped. Bytes set aside are queued and flushed at once, so the buffer is
// free to take the next such unit; a head still in the block is queued from
// there, to merge with the units around it, and one that is not (it
// straddled a block edge, or holds carried zeros) is queued as a copy.
void settle_fate(filter_state* fs, unit_fate fate) {
  open_unit* u = &fs->unit;
  if (fate == FATE_WRITE) {
    bool queued = true;
    if (u->set_aside_len > 0) {
      queued = queue_bytes(&fs->out, u->set_aside, u->set_aside_len) && queue_flush(&fs->out);
    } else if (u->head_in_block != nullptr) {
      queued = queue_bytes(&fs->out, u->head_in_block, static_cast<uint64_t>(u->head_len));
    } else {
      queued = queue_copy(&fs->out, u->head, static_cast<size_t>(u->head_len));
    }
    note_output(fs, queued);
  }
  u->set_aside_len = 0;
  u->fate = fate;
}

// Decides, from what is known of the unit's first bytes, whether it will be
// written. A unit that is not a marker is written under the selection in
// force. A marker is written under the selection it sets when it ends at a
// start code, but under the one in force when it is the last unit of the
// input; while those differ, its fate stays open until it ends.
unit_fate decide_fate(const filter_state* fs) {
  if (fs->gate.selection >= SEL_LATCHED) return FATE_WRITE;
  const bool written_now = fs->gate.selection != SEL_DROP;
  if (!may_be_switch_marker(fs->unit.head, fs->unit.head_len)) return written_now ? FATE_WRITE : FATE_DROP;
  if (fs->unit.head_len < MARKER_HEAD_SIZE) return FATE_OPEN;
  gate_state after = fs->gate;
  update_selection(&after, fs->unit.head);
  const bool written_later = after.selection != SEL_DROP;
  if (written_now != written_later) return FATE_OPEN;
  return written_now ? FATE_WRITE : FATE_DROP;
}

// Adds bytes to the span of the unit being read (data == nullptr: zeros).
// While the fate is open, the first MARKER_HEAD_SIZE bytes are kept in the
// head alone, and what comes after them is set aside.
void take_span(filter_state* fs, const uint8_t* data, uint64_t size) {
  open_unit* u = &fs->unit;
  u->span_len += size;
  while (u->fate == FATE_OPEN && u->head_len < MARKER_HEAD_SIZE && size > 0) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(size, static_cast<uint64_t>(MARKER_HEAD_SIZE - u->head_len)));
    if (data == nullptr || u->head_in_block == nullptr || data != u->head_in_block + u->head_len) {
      u->head_in_block = nullptr;
    }
    if (data != nullptr) std::memcpy(u->head + u->head_len, data, n);
    u->head_len += static_cast<int>(n);
    size -= n;
    if (data != nullptr) data += n;
    const unit_fate fate = decide_fate(fs);
    if (fate != FATE_OPEN) {
      settle_fate(fs, fate);
    } else if (u->head_len == MARKER_HEAD_SIZE) {
      set_aside(fs, u->head, MARKER_HEAD_SIZE);
    }
  }
  if (size == 0) return;
  if (u->fate == FATE_WRITE) {
    note_output(fs, queue_bytes(&fs->out, data, size));
  } else if (u->fate == FATE_OPEN) {
    set_aside(fs, data, size);
  }
}

void begin_unit(filter_state* fs, int prefix_len, const uint8_t* prefix_at) {
  open_unit* u = &fs->unit;
  std::memset(u->head, 0, sizeof u->head);
  u->head_len = 0;
  u->span_len = 0;
  u->fate = FATE_OPEN;
  u->head_in_block = prefix_at;
  const auto len = static_cast<size_t>(prefix_len);
  take_span(fs, prefix_at != nullptr ? prefix_at : FOUR_BYTE_PREFIX + 4 - len, len);
}

long long end_unit(filter_state* fs, bool at_start_code) {
  // The gate sees the span's first seven bytes; past a shorter span they are
  // the zeros of the next prefix, as head holds them.
  if (at_start_code) update_selection(&fs->gate, fs->unit.head);
  const bool written = fs->gate.selection != SEL_DROP;
  if (fs->unit.fate == FATE_OPEN) settle_fate(fs, written ? FATE_WRITE : FATE_DROP);
  if (written && fs->failure.kind == FAIL_NONE) {
    char line[LISTING_LINE_MAX];
    const int n = std::snprintf(line, sizeof line, "nalu %lld, %llu bytes\n", fs->unit_count,
                                static_cast<unsigned long long>(fs->unit.span_len));
    note_output(fs, queue_line(&fs->out, line, static_cast<size_t>(n)));
  }
  if (at_start_code) {
    fs->unit_count++;
  } else {
    fs->exhausted = true;
  }
  if (fs->failure.kind != FAIL_NONE) return UNIT_IO_FAILURE;
  return static_cast<long long>(fs->unit.span_len);
}

// Reads the next block; the queue is flushed first, since its entries may
// point into the block.
bool refill(filter_state* fs) {
  if (!filter_flush(fs)) return false;
  fs->unit.head_in_block = nullptr;  // the block is about to be rewritten
  input_block* b = &fs->block;
  const long long n = fs->input.read(fs->input.ctx, b->bytes, INPUT_BLOCK_SIZE);
  if (n < 0) {
    fail(fs, FAIL_READ, static_cast<int>(-n));
    return false;
  }
  b->pos = 0;
  b->len = static_cast<size_t>(n);
  if (n == 0) b->ended = true;
  return true;
}

// Consumes the zero bytes in front of the first start code and its 0x01.
// Returns the prefix length (3 or 4), or a negative read_unit result.
long long read_first_prefix(filter_state* fs, const uint8_t** prefix_at) {
  input_block* b = &fs->block;
  uint64_t zeros = 0;
  size_t zeros_in_block = 0;  // the last of them, in the current block
  for (;;) {
    if (b->pos == b->len) {
      if (!refill(fs)) return UNIT_IO_FAILURE;
      if (b->ended) {
        fail(fs, FAIL_CANT_READ_START_CODE, 0);
        return UNIT_FORMAT_VIOLATION;
      }
    }
    const size_t non_zero = fs->search->skip_zeros(b->bytes, b->pos, b->len);
    zeros_in_block = non_zero - b->pos;
    zeros += zeros_in_block;
    b->pos = non_zero;
    if (b->pos < b->len) break;
  }
  const uint8_t first_non_zero = b->bytes[b->pos++];
  if (first_non_zero != 0x01 || zeros < 2) {
    fail(fs, FAIL_NO_START_CODE, 0);
    return UNIT_FORMAT_VIOLATION;
  }
  // More zeros than a 4-byte prefix holds are leading_zero_8bits, allowed
  // only before the first unit.
  if (!fs->first_unit && zeros > 3) {
    fail(fs, FAIL_LEADING_ZERO, 0);
    return UNIT_FORMAT_VIOLATION;
  }
  const size_t prefix_len = zeros >= 3 ? 4 : 3;
  *prefix_at = zeros_in_block + 1 >= prefix_len ? b->bytes + b->pos - prefix_len : nullptr;
  return static_cast<long long>(prefix_len);
}

// The unit ends at the start code whose 0x01 is at block index one_at,
// after zero_run zeros of which the first `carried` lay in earlier blocks
// and the rest right before one_at. Zeros in front of the next prefix are the
// unit's trailing zeros; the prefix is 4 bytes when one or more zeros
// precede its 00 00 01.
long long end_at_start_code(filter_state* fs, size_t span_from, size_t one_at, uint64_t zero_run, uint64_t carried) {
  const uint8_t* bytes = fs->block.bytes;
  const uint64_t trailing = zero_run >= 3 ? zero_run - 3 : 0;
  const int next_len = zero_run >= 3 ? 4 : 3;
  const auto in_block = static_cast<size_t>(zero_run - carried);
  const size_t data_end = one_at - in_block;
  take_span(fs, bytes + span_from, data_end - span_from);
  const uint64_t trailing_carried = std::min(trailing, carried);
  take_span(fs, nullptr, trailing_carried);
  take_span(fs, bytes + data_end, trailing - trailing_carried);
  fs->next_prefix_len = next_len;
  fs->next_prefix_at = in_block + 1 >= static_cast<size_t>(next_len) ? bytes + one_at + 1 - next_len : nullptr;
  fs->block.pos = one_at + 1;
  return end_unit(fs, true);
}

}  // namespace

bool is_io_failure(filter_failure failure) {
  switch (failure) {
    case FAIL_READ:
    case FAIL_WRITE_OUTPUT:
    case FAIL_NO_MEMORY:
      return true;
    case FAIL_NONE:
    case FAIL_CANT_READ_START_CODE:
    case FAIL_NO_START_CODE:
    case FAIL_LEADING_ZERO:
      return false;
  }
  return true;
}

size_t find_unit_end(const byte_search* search, const uint8_t* bytes, size_t from, size_t len, uint64_t* zero_run) {
  size_t i = from;
  for (;;) {
    const size_t pair_at = search->find_zero_pair(bytes, i, len);
    if (pair_at == len) {
      *zero_run = len > i && bytes[len - 1] == 0 ? 1 : 0;
      return len;
    }
    const size_t after_zeros = search->skip_zeros(bytes, pair_at + 2, len);
    if (after_zeros == len || bytes[after_zeros] == 0x01) {
      *zero_run = after_zeros - pair_at;
      return after_zeros;
    }
    i = after_zeros + 1;
  }
}

bool filter_init(filter_state* fs, byte_source input, byte_sink output, byte_sink listing, long long mode) {
  fs->input = input;
  fs->block = {static_cast<uint8_t*>(std::aligned_alloc(INPUT_BLOCK_ALIGNMENT, INPUT_BLOCK_SIZE)), 0, 0, false};
  queue_init(&fs->out, output, listing);
  fs->search = best_byte_search();
  fs->first_unit = true;
  fs->unit_count = 0;
  fs->gate = gate_state{SEL_UNDECIDED, mode};
  fs->next_prefix_len = 0;
  fs->next_prefix_at = nullptr;
  fs->exhausted = false;
  fs->unit = open_unit{{}, 0, nullptr, FATE_DROP, 0, nullptr, 0, 0};
  fs->failure = {FAIL_NONE, 0};
  return fs->block.bytes != nullptr;
}

void filter_release(filter_state* fs) {
  std::free(fs->block.bytes);
  std::free(fs->unit.set_aside);
  fs->block.bytes = nullptr;
  fs->unit.set_aside = nullptr;
}

bool filter_flush(filter_state* fs) {
  if (is_io_failure(fs->failure.kind)) return false;
  return note_output(fs, queue_flush(&fs->out));
}

long long read_unit(filter_state* fs) {
  if (fs->failure.kind != FAIL_NONE) return UNIT_IO_FAILURE;
  if (fs->exhausted) return 0;

  int prefix_len = fs->next_prefix_len;
  const uint8_t* prefix_at = fs->next_prefix_at;
  if (prefix_len == 0) {
    const long long r = read_first_prefix(fs, &prefix_at);
    if (r < 0) return r;
    prefix_len = static_cast<int>(r);
  }
  fs->first_unit = false;
  begin_unit(fs, prefix_len, prefix_at);

  input_block* b = &fs->block;
  // Zeros at the end of earlier blocks whose role (data, trailing zeros or
  // the next prefix) is not known yet.
  uint64_t carried = 0;
  for (;;) {
    if (b->pos == b->len) {
      if (!refill(fs)) return UNIT_IO_FAILURE;
      // Carried zeros are at the very end of the input and are not written.
      if (b->ended) return end_unit(fs, false);
    }
    const size_t span_from = b->pos;
    size_t scan_from = span_from;
    if (carried > 0) {
      const size_t non_zero = fs->search->skip_zeros(b->bytes, span_from, b->len);
      const uint64_t zero_run = carried + (non_zero - span_from);
      if (non_zero == b->len) {
        carried = zero_run;
        b->pos = b->len;
        continue;
      }
      if (b->bytes[non_zero] == 0x01 && zero_run >= 2) return end_at_start_code(fs, span_from, non_zero, zero_run, carried);
      take_span(fs, nullptr, carried);
      carried = 0;
      scan_from = non_zero + 1;
    }
    uint64_t zero_run = 0;
    const size_t one_at = find_unit_end(fs->search, b->bytes, scan_from, b->len, &zero_run);
    if (one_at < b->len) return end_at_start_code(fs, span_from, one_at, zero_run, 0);
    take_span(fs, b->bytes + span_from, b->len - zero_run - span_from);
    carried = zero_run;
    b->pos = b->len;
    if (fs->failure.kind != FAIL_NONE) return UNIT_IO_FAILURE;
  }
}

}  // namespace naltoggle
