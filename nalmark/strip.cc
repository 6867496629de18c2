#include "strip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nalmark {

using namespace annexb;

namespace {

// The bytes that tell whether a unit is marker-shaped: its prefix, header
// byte and the byte after it.
int deciding_bytes(const strip_state* st) { return st->prefix_len + 2; }

bool note_output(strip_state* st, bool queued) {
  if (!queued && st->failure->kind == FAIL_NONE) *st->failure = {FAIL_WRITE, st->out->output_errno};
  return queued;
}

void queue_zeros(strip_state* st) {
  if (st->pending_zeros > 0) note_output(st, queue_bytes(st->out, nullptr, st->pending_zeros));
  st->pending_zeros = 0;
}

// The unit's first bytes are in (or all of it, when it is shorter).
void decide(strip_state* st) {
  st->fate = st->head_len >= 5 && may_be_switch_marker(st->head, st->head_len) ? strip_state::REMOVED : strip_state::KEPT;
  // The zeros in front of the unit are the trailing zeros of the unit
  // before, or the stream's leading zeros: they stay.
  queue_zeros(st);
  if (st->fate == strip_state::KEPT) note_output(st, queue_transient(st->out, st->head, static_cast<size_t>(st->head_len)));
}

void on_leading_zeros(void* ctx, uint64_t count) { static_cast<strip_state*>(ctx)->pending_zeros += count; }

void on_begin_unit(void* ctx, int prefix_len) {
  auto* st = static_cast<strip_state*>(ctx);
  st->unit_count++;
  st->head_len = 0;
  st->prefix_len = prefix_len;
  st->unit_len = 0;
  st->fate = strip_state::UNDECIDED;
}

void on_unit_bytes(void* ctx, const uint8_t* data, uint64_t size) {
  auto* st = static_cast<strip_state*>(ctx);
  st->unit_len += size;
  if (stops_at_once(st->failure->kind)) return;
  if (st->fate == strip_state::UNDECIDED) {
    const auto n = static_cast<int>(std::min<uint64_t>(size, static_cast<uint64_t>(deciding_bytes(st) - st->head_len)));
    if (data != nullptr) {
      std::memcpy(st->head + st->head_len, data, static_cast<size_t>(n));
      data += n;
    } else {
      std::memset(st->head + st->head_len, 0, static_cast<size_t>(n));
    }
    st->head_len += n;
    size -= static_cast<uint64_t>(n);
    if (st->head_len < deciding_bytes(st)) return;
    decide(st);
  }
  if (size > 0 && st->fate == strip_state::KEPT) note_output(st, queue_bytes(st->out, data, size));
}

// A unit shorter than its deciding bytes is decided once its payload ends,
// before its own trailing zeros are set pending behind it.
void on_trailing_zeros(void* ctx, const uint8_t*, uint64_t size) {
  auto* st = static_cast<strip_state*>(ctx);
  if (st->fate == strip_state::UNDECIDED && !stops_at_once(st->failure->kind)) decide(st);
  st->pending_zeros += size;
}

long long on_end_unit(void* ctx, bool) {
  auto* st = static_cast<strip_state*>(ctx);
  if (stops_at_once(st->failure->kind)) return UNIT_IO_FAILURE;
  if (st->fate == strip_state::UNDECIDED) decide(st);
  // A whole unit ends here: a failed output can be cut back to this point.
  if (st->fate == strip_state::KEPT) note_output(st, queue_unit_end(st->out));
  if (st->fate == strip_state::REMOVED) {
    char line[LISTING_LINE_MAX];
    const int n = std::snprintf(line, sizeof line, "removed nalu %llu, %llu bytes\n",
                                static_cast<unsigned long long>(st->unit_count - 1),
                                static_cast<unsigned long long>(st->unit_len));
    note_output(st, queue_line(st->out, line, static_cast<size_t>(n)));
  }
  return st->failure->kind == FAIL_NONE ? 1 : UNIT_IO_FAILURE;
}

void on_final_zeros(void* ctx, uint64_t count) {
  auto* st = static_cast<strip_state*>(ctx);
  if (stops_at_once(st->failure->kind)) return;
  st->pending_zeros += count;
  queue_zeros(st);
}

bool on_before_refill(void* ctx) {
  auto* st = static_cast<strip_state*>(ctx);
  return !stops_at_once(st->failure->kind) && note_output(st, queue_flush(st->out));
}

uint64_t on_output_position(void* ctx) {
  const auto* st = static_cast<const strip_state*>(ctx);
  const uint64_t at = queue_output_position(st->out);
  return at == NO_OUTPUT_POSITION ? NO_OUTPUT_POSITION : at + st->pending_zeros;
}

}  // namespace

bool strip_init(strip_state* st, byte_source input, output_queue* out, failure_record* failure) {
  st->out = out;
  st->failure = failure;
  const unit_consumer consumer{st, on_leading_zeros, on_begin_unit, on_unit_bytes, on_trailing_zeros, on_end_unit,
                               on_final_zeros, on_before_refill, on_output_position};
  return scanner_init(&st->scan, input, consumer, failure);
}

void strip_release(strip_state* st) { scanner_release(&st->scan); }

void strip_stream(strip_state* st) {
  while (scan_unit(&st->scan) > 0) {
  }
}

}  // namespace nalmark
