#include "unit_filter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "growable.h"

namespace naltoggle {

using namespace annexb;

namespace {

void fail(filter_state* fs, stream_failure kind, int err) {
  if (fs->failure.kind != FAIL_NONE) return;
  fs->failure = {kind, err};
}

// Takes over a failure of the output queue, so that the run stops there.
bool note_output(filter_state* fs, bool queued) {
  if (!queued) fail(fs, FAIL_WRITE, fs->out.output_errno);
  return queued;
}

// Writes all of size bytes to the spill file at offset at. False when the
// file takes no more (its pages are memory too: ENOSPC, ENOMEM).
bool write_spill(int fd, const uint8_t* data, size_t size, uint64_t at) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// What spill_for did with the bytes to set aside.
enum spill_result {
  SPILL_NONE,   // no file could be made: memory is to hold them
  SPILL_ROOM,   // the buffer moved to the file, and they fit in memory
  SPILL_TAKEN,  // they went to the file too
  SPILL_FULL,   // the file took no more: out of memory
};

// Makes room for size more bytes in memory by moving what the buffer holds
// to the spill file, made at the first need; the bytes themselves go to the
// file too when they would not fit in SET_ASIDE_IN_MEMORY.
spill_result spill_for(filter_state* fs, const uint8_t* data, uint64_t size) {
  open_unit* u = &fs->unit;
  if (u->spill_fd == SPILL_UNAVAILABLE) return SPILL_NONE;
  if (u->spill_fd < 0) {
    u->spill_fd = memfd_create("naltoggle-set-aside", MFD_CLOEXEC);
    if (u->spill_fd < 0) {
      u->spill_fd = SPILL_UNAVAILABLE;
      return SPILL_NONE;
    }
  }
  if (!write_spill(u->spill_fd, u->set_aside, u->set_aside_len, u->spilled)) return SPILL_FULL;
  u->spilled += u->set_aside_len;
  u->set_aside_len = 0;
  if (size <= SET_ASIDE_IN_MEMORY) return SPILL_ROOM;
  if (!write_spill(u->spill_fd, data, static_cast<size_t>(size), u->spilled)) return SPILL_FULL;
  u->spilled += size;
  return SPILL_TAKEN;
}

// Adds size span bytes (zeros when data is nullptr) after what the open
// unit has set aside so far.
bool set_aside(filter_state* fs, const uint8_t* data, uint64_t size) {
  open_unit* u = &fs->unit;
  const uint64_t end = u->spilled + u->set_aside_len;
  if (data == nullptr) {
    set_aside_zero_run* last = u->zero_run_count > 0 ? &u->set_aside_zeros[u->zero_run_count - 1] : nullptr;
    if (last != nullptr && last->at == end) {
      last->count += size;
      return true;
    }
    void* runs = u->set_aside_zeros;
    if (!reserve_items(&runs, &u->zero_run_capacity, u->zero_run_count, 1, sizeof(set_aside_zero_run), 16)) {
      fail(fs, FAIL_NO_MEMORY, 0);
      return false;
    }
    u->set_aside_zeros = static_cast<set_aside_zero_run*>(runs);
    u->set_aside_zeros[u->zero_run_count++] = {end, size};
    return true;
  }
  if (u->set_aside_len + size > SET_ASIDE_IN_MEMORY) {
    switch (spill_for(fs, data, size)) {
      case SPILL_FULL:
        fail(fs, FAIL_NO_MEMORY, 0);
        return false;
      case SPILL_TAKEN:
        return true;
      case SPILL_NONE:
      case SPILL_ROOM:
        break;
    }
  }
  void* buffer = u->set_aside;
  if (!reserve_items(&buffer, &u->set_aside_capacity, u->set_aside_len, size, 1, 4096)) {
    fail(fs, FAIL_NO_MEMORY, 0);
    return false;
  }
  u->set_aside = static_cast<uint8_t*>(buffer);
  std::memcpy(u->set_aside + u->set_aside_len, data, static_cast<size_t>(size));
  u->set_aside_len += static_cast<size_t>(size);
  return true;
}

// Queues set-aside bytes [from, to): those in the spill file read back a
// chunk at a time, then those in the buffer.
bool queue_set_aside_bytes(filter_state* fs, uint64_t from, uint64_t to) {
  open_unit* u = &fs->unit;
  while (from < to && from < u->spilled) {
    if (u->read_back == nullptr) u->read_back = static_cast<uint8_t*>(std::malloc(SPILL_CHUNK));
    if (u->read_back == nullptr) {
      fail(fs, FAIL_NO_MEMORY, 0);
      return false;
    }
    const auto n = static_cast<size_t>(std::min<uint64_t>({to, u->spilled, from + SPILL_CHUNK}) - from);
    const ssize_t got = pread(u->spill_fd, u->read_back, n, static_cast<off_t>(from));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      fail(fs, FAIL_NO_MEMORY, 0);
      return false;
    }
    if (!queue_transient(&fs->out, u->read_back, static_cast<uint64_t>(got))) return false;
    from += static_cast<uint64_t>(got);
  }
  if (from >= to) return true;
  return queue_transient(&fs->out, u->set_aside + (from - u->spilled), to - from);
}

// Queues what the open unit set aside, its zero runs in their places; the
// buffers are free for the next such unit once it returns.
bool queue_set_aside(filter_state* fs) {
  const open_unit* u = &fs->unit;
  uint64_t from = 0;
  bool queued = true;
  for (size_t r = 0; r < u->zero_run_count && queued; r++) {
    const set_aside_zero_run& run = u->set_aside_zeros[r];
    queued = queue_set_aside_bytes(fs, from, run.at) && queue_bytes(&fs->out, nullptr, run.count);
    from = run.at;
  }
  return queued && queue_set_aside_bytes(fs, from, u->spilled + u->set_aside_len);
}

// Ends the open fate of the unit: what it has taken so far is written or
// dropped. Bytes set aside are queued as transient bytes, so the buffer is
// free to take the next such unit; a head still in the block is queued from
// there, to merge with the units around it, and one that is not (it
// straddled a block edge, or holds carried zeros) is transient too.
void settle_fate(filter_state* fs, unit_fate fate) {
  open_unit* u = &fs->unit;
  if (fate == FATE_WRITE) {
    bool queued = true;
    if (u->spilled > 0 || u->set_aside_len > 0 || u->zero_run_count > 0) {
      queued = queue_set_aside(fs);
    } else if (u->head_in_block != nullptr) {
      queued = queue_bytes(&fs->out, u->head_in_block, static_cast<uint64_t>(u->head_len));
    } else {
      queued = queue_transient(&fs->out, u->head, static_cast<uint64_t>(u->head_len));
    }
    note_output(fs, queued);
  }
  // The file's pages are memory too: they go with the unit.
  if (u->spilled > 0 && ftruncate(u->spill_fd, 0) != 0) fail(fs, FAIL_NO_MEMORY, 0);
  u->spilled = 0;
  u->set_aside_len = 0;
  u->zero_run_count = 0;
  u->fate = fate;
}

// Decides, from what is known of the unit's first bytes, whether it will be
// written. A unit that is not a marker is written under the selection in
// force. A marker is written under the selection it sets when it ends at a
// start code, but under the one in force when it is the last unit of the
// input; while those differ, its fate stays open until it ends.
unit_fate decide_fate(const filter_state* fs) {
  if (fs->gate.selection >= SEL_LATCHED) return FATE_WRITE;
  const bool written_now = gate_writes(fs->gate);
  if (!may_be_switch_marker(fs->unit.head, fs->unit.head_len)) return written_now ? FATE_WRITE : FATE_DROP;
  if (fs->unit.head_len < MARKER_HEAD_SIZE) return FATE_OPEN;
  gate_state after = fs->gate;
  update_selection(&after, fs->unit.head);
  const bool written_later = gate_writes(after);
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
    if (u->head_len == 0) {
      u->head_in_block = data;
    } else if (data == nullptr || u->head_in_block == nullptr || data != u->head_in_block + u->head_len) {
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

void begin_unit(filter_state* fs) {
  open_unit* u = &fs->unit;
  std::memset(u->head, 0, sizeof u->head);
  u->head_len = 0;
  u->span_len = 0;
  u->fate = FATE_OPEN;
  u->head_in_block = nullptr;
}

long long end_unit(filter_state* fs, bool at_start_code) {
  // The gate sees the span's first seven bytes; past a shorter span they are
  // the zeros of the next prefix, as head holds them.
  if (at_start_code) update_selection(&fs->gate, fs->unit.head);
  const bool written = gate_writes(fs->gate);
  if (fs->unit.fate == FATE_OPEN) settle_fate(fs, written ? FATE_WRITE : FATE_DROP);
  if (written && fs->failure.kind == FAIL_NONE) {
    char line[LISTING_LINE_MAX];
    const int n = std::snprintf(line, sizeof line, "nalu %lld, %llu bytes\n", fs->unit_count,
                                static_cast<unsigned long long>(fs->unit.span_len));
    // The line first: a full listing room flushes, and the unit must not
    // count as reported before its line is queued.
    note_output(fs, queue_line(&fs->out, line, static_cast<size_t>(n)) && queue_unit_end(&fs->out));
  }
  if (at_start_code) fs->unit_count++;
  if (fs->failure.kind != FAIL_NONE) return UNIT_IO_FAILURE;
  return static_cast<long long>(fs->unit.span_len);
}

// The scanner's calls, as the filter takes them: the leading zeros and the
// final zeros are not written; trailing zeros belong to the span.
void on_leading_zeros(void*, uint64_t) {}
void on_begin_unit(void* ctx, int) { begin_unit(static_cast<filter_state*>(ctx)); }
void on_span_bytes(void* ctx, const uint8_t* data, uint64_t size) {
  take_span(static_cast<filter_state*>(ctx), data, size);
}
long long on_end_unit(void* ctx, bool at_start_code) {
  return end_unit(static_cast<filter_state*>(ctx), at_start_code);
}
void on_final_zeros(void*, uint64_t) {}
// The queue is flushed before the block is read over, since its entries may
// point into the block.
bool on_before_refill(void* ctx) {
  auto* fs = static_cast<filter_state*>(ctx);
  fs->unit.head_in_block = nullptr;
  return filter_flush(fs);
}

// Where the next byte of the input would land in the output.
uint64_t on_output_position(void* ctx) {
  return queue_output_position(&static_cast<filter_state*>(ctx)->out);
}

}  // namespace

bool filter_init(filter_state* fs, byte_source input, byte_sink output, byte_sink listing, long long mode) {
  queue_init(&fs->out, output, listing);
  fs->gate = gate_state{SEL_PASS, mode};
  const unit_consumer consumer{fs, on_leading_zeros, on_begin_unit, on_span_bytes, on_span_bytes, on_end_unit, on_final_zeros,
                               on_before_refill, on_output_position};
  return scanner_init(&fs->scan, input, consumer, &fs->failure);
}

void filter_release(filter_state* fs) {
  scanner_release(&fs->scan);
  std::free(fs->unit.set_aside);
  fs->unit.set_aside = nullptr;
  std::free(fs->unit.set_aside_zeros);
  fs->unit.set_aside_zeros = nullptr;
  std::free(fs->unit.read_back);
  fs->unit.read_back = nullptr;
  // An anonymous file holds nothing once the run ends: a failed close loses
  // no byte of the output.
  if (fs->unit.spill_fd >= 0) [[maybe_unused]] const int closed = close(fs->unit.spill_fd);
  fs->unit.spill_fd = -1;
}

bool filter_flush(filter_state* fs) {
  if (stops_at_once(fs->failure.kind)) return false;
  return note_output(fs, queue_flush(&fs->out));
}

long long read_unit(filter_state* fs) { return scan_unit(&fs->scan); }

}  // namespace naltoggle
