#include "marker.h"

#include <cstdio>
#include <cstring>

namespace nalmark {

using namespace annexb;

namespace {

bool note_output(mark_state* ms, bool queued) {
  if (!queued && ms->failure.kind == FAIL_NONE) ms->failure = {FAIL_WRITE_OUTPUT, ms->out.output_errno};
  return queued;
}

int unit_type(const mark_state* ms) {
  return ms->head_len > ms->prefix_len ? ms->head[ms->prefix_len] & 0x1F : -1;
}

// first_mb_in_slice is ue(v): it is 0 exactly when its first bit is 1.
bool first_mb_is_zero(const mark_state* ms) {
  return ms->head_len > ms->prefix_len + 1 && (ms->head[ms->prefix_len + 1] & 0x80) != 0;
}

bool starts_access_unit(const mark_state* ms) {
  if (ms->unit_count == 1) return true;  // the first unit of the stream
  if (!ms->in_picture) return false;
  const int type = unit_type(ms);
  switch (type) {
    case 6:
    case 7:
    case 8:
    case 9:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
      return true;
    case 1:
    case 2:
    case 5:
      return first_mb_is_zero(ms);
    default:
      return false;
  }
}

bool is_marker_shaped(const mark_state* ms) {
  return ms->head_len >= 5 && may_be_switch_marker(ms->head, ms->head_len);
}

void write_markers(mark_state* ms, uint64_t access_unit) {
  while (ms->next_request < ms->request_count && ms->requests[ms->next_request].access_unit == access_unit) {
    const marker_request& r = ms->requests[ms->next_request++];
    const marker_bytes marker = make_marker(r.code);
    if (!note_output(ms, queue_copy(&ms->out, marker.bytes, MARKER_SIZE))) return;
    char line[LISTING_LINE_MAX];
    const int n = std::snprintf(line, sizeof line, "marker 0x%02X at access unit %llu, before nalu %llu\n", r.code,
                                static_cast<unsigned long long>(access_unit),
                                static_cast<unsigned long long>(ms->unit_count - 1));
    note_output(ms, queue_line(&ms->out, line, static_cast<size_t>(n)));
  }
}

// The unit's deciding bytes are in: put markers in front of it when it
// begins a requested access unit, or take it out when stripping, then write
// what was held.
void decide(mark_state* ms) {
  ms->decided = true;
  // An H.265 stream opens with a VPS, whose two-byte header reads 40 01 (a
  // type that H.264 leaves unspecified), mostly right after a delimiter or
  // among the first parameter sets: nalmark would count nonsense there.
  if (ms->unit_count <= 3 && ms->head_len >= ms->prefix_len + 2 && ms->head[ms->prefix_len] == 0x40 &&
      ms->head[ms->prefix_len + 1] == 0x01) {
    if (ms->failure.kind == FAIL_NONE) ms->failure = {FAIL_NOT_H264, 0};
    return;
  }
  if (ms->mode == MODE_MARK) {
    if (starts_access_unit(ms)) {
      write_markers(ms, ms->access_units);
      ms->access_units++;
      ms->in_picture = false;
    }
    const int type = unit_type(ms);
    if (type >= 1 && type <= 5) ms->in_picture = true;
  } else {
    ms->removed = is_marker_shaped(ms);
  }
  if (ms->pending_zeros > 0) note_output(ms, queue_bytes(&ms->out, nullptr, ms->pending_zeros));
  ms->pending_zeros = 0;
  if (!ms->removed) note_output(ms, queue_copy(&ms->out, ms->head, static_cast<size_t>(ms->head_len)));
}

void on_leading_zeros(void* ctx, uint64_t count) { static_cast<mark_state*>(ctx)->pending_zeros += count; }

void on_begin_unit(void* ctx, int prefix_len) {
  auto* ms = static_cast<mark_state*>(ctx);
  ms->unit_count++;
  ms->head_len = 0;
  ms->prefix_len = prefix_len;
  ms->decided = false;
  ms->removed = false;
  ms->unit_len = 0;
}

void on_unit_bytes(void* ctx, const uint8_t* data, uint64_t size) {
  auto* ms = static_cast<mark_state*>(ctx);
  ms->unit_len += size;
  const int deciding = ms->prefix_len + 2;
  while (!ms->decided && size > 0) {
    ms->head[ms->head_len++] = data != nullptr ? *data++ : 0;
    size--;
    if (ms->head_len == deciding) decide(ms);
  }
  if (size > 0 && !ms->removed) note_output(ms, queue_bytes(&ms->out, data, size));
}

// The payload is complete once its trailing zeros begin, so a unit shorter
// than its deciding bytes is decided here, before its own zeros are set
// pending behind it.
void on_trailing_zeros(void* ctx, const uint8_t*, uint64_t size) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (!ms->decided) decide(ms);
  ms->pending_zeros += size;
}

long long on_end_unit(void* ctx, bool) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (!ms->decided) decide(ms);
  // A whole unit ends here (its trailing zeros, still pending, may go): a
  // failed output can be cut back to this point.
  note_output(ms, queue_unit_end(&ms->out));
  if (ms->removed) {
    char line[LISTING_LINE_MAX];
    const int n = std::snprintf(line, sizeof line, "removed nalu %llu, %llu bytes\n",
                                static_cast<unsigned long long>(ms->unit_count - 1),
                                static_cast<unsigned long long>(ms->unit_len));
    note_output(ms, queue_line(&ms->out, line, static_cast<size_t>(n)));
  }
  return ms->failure.kind == FAIL_NONE ? 1 : UNIT_IO_FAILURE;
}

void on_final_zeros(void* ctx, uint64_t count) {
  auto* ms = static_cast<mark_state*>(ctx);
  note_output(ms, queue_bytes(&ms->out, nullptr, ms->pending_zeros + count));
  ms->pending_zeros = 0;
}

bool on_before_refill(void* ctx) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (is_io_failure(ms->failure.kind)) return false;
  return note_output(ms, queue_flush(&ms->out));
}

// Where the next byte of the input would land in the output: after what is
// queued and the zeros still pending.
uint64_t on_output_position(void* ctx) {
  const auto* ms = static_cast<const mark_state*>(ctx);
  const uint64_t at = queue_output_position(&ms->out);
  return at == NO_OUTPUT_START ? NO_OUTPUT_POSITION : at + ms->pending_zeros;
}

}  // namespace

bool mark_init(mark_state* ms, byte_source input, byte_sink output, byte_sink listing, mark_mode mode,
               const marker_request* requests, size_t request_count) {
  queue_init(&ms->out, output, listing);
  ms->failure = {FAIL_NONE, 0};
  ms->mode = mode;
  ms->requests = requests;
  ms->request_count = request_count;
  ms->next_request = 0;
  ms->unit_count = 0;
  ms->access_units = 0;
  ms->in_picture = false;
  ms->pending_zeros = 0;
  std::memset(ms->head, 0, sizeof ms->head);
  ms->head_len = 0;
  ms->prefix_len = 0;
  ms->decided = true;
  ms->removed = false;
  ms->unit_len = 0;
  const unit_consumer consumer{ms, on_leading_zeros, on_begin_unit, on_unit_bytes, on_trailing_zeros, on_end_unit,
                               on_final_zeros, on_before_refill, on_output_position};
  return scanner_init(&ms->scan, input, consumer, &ms->failure);
}

void mark_release(mark_state* ms) { scanner_release(&ms->scan); }

bool mark_stream(mark_state* ms) {
  while (scan_unit(&ms->scan) > 0) {
  }
  if (!is_io_failure(ms->failure.kind)) note_output(ms, queue_flush(&ms->out));
  return ms->failure.kind == FAIL_NONE;
}

}  // namespace nalmark
