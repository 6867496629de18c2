#include "marker.h"

#include <cstdio>
#include <cstring>

namespace nalmark {

using namespace annexb;

namespace {

bool listing(const mark_state* ms) { return ms->mode == MODE_LIST; }

bool watching_cuts(const mark_state* ms) { return ms->mode == MODE_MARK && ms->request_count > 0; }

bool note_output(mark_state* ms, bool queued) {
  if (!queued && ms->failure.kind == FAIL_NONE) ms->failure = {FAIL_WRITE, ms->out.output_errno};
  return queued;
}

void queue_text_line(mark_state* ms, const char* line, size_t len) {
  if (len > 0) note_output(ms, queue_line(&ms->out, line, len));
}

// ---- the reader's calls ----------------------------------------------

// Writes the markers requested for the access unit (or begins its line).
void on_begin_access_unit(void* ctx, uint64_t number, uint64_t first_unit, uint64_t offset) {
  auto* ms = static_cast<mark_state*>(ctx);
  ms->access_units = number + 1;
  if (listing(ms)) {
    // The header goes with the first line, once the input has shown that
    // it is a stream nalmark reads.
    if (number == 0) queue_text_line(ms, LIST_HEADER, std::strlen(LIST_HEADER));
    begin_record(&ms->record, number, offset);
    return;
  }
  size_t placed = 0;
  while (ms->next_request < ms->request_count && ms->requests[ms->next_request].access_unit == number) {
    const marker_request& r = ms->requests[ms->next_request++];
    const marker_bytes marker = make_marker(r.code);
    if (!note_output(ms, queue_transient(&ms->out, marker.bytes, MARKER_SIZE))) break;
    char line[LISTING_LINE_MAX];
    const int n = std::snprintf(line, sizeof line, "marker 0x%02X at access unit %llu, before nalu %llu\n", r.code,
                                static_cast<unsigned long long>(number), static_cast<unsigned long long>(first_unit));
    queue_text_line(ms, line, static_cast<size_t>(n));
    note_output(ms, queue_unit_end(&ms->out));
    watch_marker(&ms->cuts, number, r.code);
    placed++;
  }
  if (watching_cuts(ms)) watch_access_unit(&ms->cuts, placed);
}

void on_picture(void* ctx, const picture_info& picture) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (listing(ms)) {
    ms->record.has_picture = true;
    ms->record.picture = picture;
  } else if (watching_cuts(ms)) {
    watch_picture(&ms->cuts, ms->access_units - 1, picture);
  }
}

void on_end_access_unit(void* ctx, uint64_t end) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (!listing(ms)) return;
  char line[LISTING_LINE_MAX];
  const size_t n = format_access_unit_line(ms->record, end, line, sizeof line, &ms->totals);
  queue_text_line(ms, line, n);
}

void on_zeros(void* ctx, uint64_t count) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (!listing(ms)) note_output(ms, queue_bytes(&ms->out, nullptr, count));
}

void on_unit_begins(void* ctx, const unit_info& unit) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (listing(ms)) record_unit(&ms->record, unit);
}

void on_unit_bytes(void* ctx, const uint8_t* data, uint64_t size, bool transient) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (listing(ms)) return;
  note_output(ms, transient ? queue_transient(&ms->out, data, size) : queue_bytes(&ms->out, data, size));
}

void on_unit_ends(void* ctx, const unit_info& unit) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (watching_cuts(ms) && (unit.sps_id >= 0 || unit.pps_id >= 0)) watch_parameter_set(&ms->cuts, unit.sps_id, unit.pps_id);
  // A whole unit ends here (its trailing zeros, still pending, may go): a
  // failed output can be cut back to this point.
  if (!listing(ms)) note_output(ms, queue_unit_end(&ms->out));
}

bool on_before_refill(void* ctx) {
  auto* ms = static_cast<mark_state*>(ctx);
  return note_output(ms, queue_flush(&ms->out));
}

uint64_t on_output_position(void* ctx) {
  const uint64_t at = queue_output_position(&static_cast<const mark_state*>(ctx)->out);
  return at == NO_OUTPUT_START ? NO_OUTPUT_POSITION : at;
}

// A failure at the very start of the input: it is refused, and nothing of
// it is written or listed.
bool refused_at_start(stream_failure kind) {
  return kind == FAIL_CANT_READ_START_CODE || kind == FAIL_NO_START_CODE || kind == FAIL_OTHER_CODEC;
}

}  // namespace

bool mark_init(mark_state* ms, byte_source input, byte_sink output, byte_sink listing_sink, mark_mode mode,
               const marker_request* requests, size_t request_count) {
  queue_init(&ms->out, output, listing_sink);
  ms->failure = {FAIL_NONE, 0};
  ms->mode = mode;
  ms->requests = requests;
  ms->request_count = request_count;
  ms->next_request = 0;
  ms->access_units = 0;
  start_cut_watch(&ms->cuts);
  ms->record = access_unit_record{};
  ms->totals = listing_totals{};
  if (mode == MODE_STRIP) return strip_init(&ms->strip, input, &ms->out, &ms->failure);
  const access_unit_client client{ms,           on_begin_access_unit, on_picture,   on_end_access_unit,
                                  on_zeros,     on_unit_begins,       on_unit_bytes, on_unit_ends,
                                  on_before_refill, on_output_position};
  return access_units_init(&ms->reader, input, client, &ms->failure);
}

void mark_release(mark_state* ms) {
  if (ms->mode == MODE_STRIP) {
    strip_release(&ms->strip);
  } else {
    access_units_release(&ms->reader);
  }
}

const annexb_scanner& mark_scanner(const mark_state& ms) { return ms.mode == MODE_STRIP ? ms.strip.scan : ms.reader.scan; }

bool mark_stream(mark_state* ms) {
  if (ms->mode == MODE_STRIP) {
    strip_stream(&ms->strip);
  } else {
    read_access_units(&ms->reader);
  }
  if (!stops_at_once(ms->failure.kind) && !refused_at_start(ms->failure.kind)) note_output(ms, queue_flush(&ms->out));
  return ms->failure.kind == FAIL_NONE;
}

}  // namespace nalmark
