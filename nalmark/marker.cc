#include "marker.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>

namespace nalmark {

using namespace annexb;

namespace {

bool listing(const mark_state* ms) { return ms->mode == MODE_LIST; }

bool keeping_mode(const mark_state* ms) { return ms->mode == MODE_KEEP; }

bool watching_cuts(const mark_state* ms) { return (ms->mode == MODE_MARK && ms->request_count > 0) || keeping_mode(ms); }

// Whether the output gets what the reader hands on now.
bool writing(const mark_state* ms) { return !listing(ms) && (!keeping_mode(ms) || ms->keep.keeping); }

bool note_output(mark_state* ms, bool queued) {
  if (!queued && ms->failure.kind == FAIL_NONE) ms->failure = {FAIL_WRITE, ms->out.output_errno};
  return queued;
}

void queue_text_line(mark_state* ms, const char* line, size_t len) {
  if (len > 0) note_output(ms, queue_line(&ms->out, line, len));
}

// Access unit `number` begins, with its markers in front of it: the cut
// warnings this settles are told now, after what is queued (marker lines
// among it) has gone out, so that a line never follows a warning of a
// later access unit.
void watch_access_unit_begins(mark_state* ms, uint64_t number, size_t markers_placed) {
  watch_access_unit(&ms->cuts, markers_placed);
  if (ms->tell_warning == nullptr) return;
  settle_cut_warnings(&ms->cuts, number);
  if (ms->warnings_told == ms->cuts.warning_count || !note_output(ms, queue_flush(&ms->out))) return;
  for (; ms->warnings_told < ms->cuts.warning_count; ms->warnings_told++) {
    ms->tell_warning(ms->tell_ctx, ms->cuts.warnings[ms->warnings_told]);
  }
}

// ---- nalmark ... keep ------------------------------------------------

// Whether access unit `number` is in a range; asked in increasing order.
bool in_ranges(keep_state* keep, uint64_t number) {
  while (keep->next_range < keep->range_count && keep->ranges[keep->next_range].last < number) keep->next_range++;
  return keep->next_range < keep->range_count && keep->ranges[keep->next_range].first <= number;
}

parameter_copy* copy_of(parameter_copy* copies, int kind, int id) {
  const size_t first[] = {0, H265_MAX_VPS, H265_MAX_VPS + MAX_SPS};
  return copies + first[kind] + id;
}

bool reads_h265(const mark_state* ms) { return ms->reader.codec == CODEC_H265; }

// The kind of parameter set a unit is (H.265's of layer 0 only), or -1.
int parameter_kind(const mark_state* ms, const unit_info& unit) {
  if (reads_h265(ms)) {
    if (unit.layer != 0) return -1;
    return unit.type == H265_VPS ? PARAMETERS_VPS
           : unit.type == H265_SPS ? PARAMETERS_SPS
           : unit.type == H265_PPS ? PARAMETERS_PPS
                                   : -1;
  }
  return unit.type == NAL_SPS ? PARAMETERS_SPS : unit.type == NAL_PPS ? PARAMETERS_PPS : -1;
}

const char* const PARAMETER_NAMES[] = {"VPS", "SPS", "PPS"};

bool same_copy(const parameter_copy& a, const parameter_copy& b) {
  return a.len == b.len && std::memcmp(a.bytes, b.bytes, a.len) == 0;
}

// Puts a copy of the parameter set (kind, id) as the stream sent it last
// in front of the picture of kept access unit `number`, when the output
// does not hold it so: the access unit that sent it was dropped.
void send_again(mark_state* ms, int kind, int id, uint64_t number) {
  keep_state& keep = ms->keep;
  const parameter_copy& sent = *copy_of(keep.sent, kind, id);
  parameter_copy& held = *copy_of(keep.held, kind, id);
  if (sent.len == 0 || sent.too_long || same_copy(sent, held)) return;
  note_output(ms, queue_transient(&ms->out, sent.bytes, sent.len));
  content_hash content = start_content_hash();
  add_to_content_hash(&content, sent.bytes, sent.len);
  char line[LISTING_LINE_MAX];
  const char* const where = reads_h265(ms) ? "in access unit %llu, before its first slice" : "before access unit %llu";
  char place[64];
  std::snprintf(place, sizeof place, where, static_cast<unsigned long long>(number));
  const int n = std::snprintf(line, sizeof line, "%s %d of nalu %llu sent again, %s\n", PARAMETER_NAMES[kind], id,
                              static_cast<unsigned long long>(sent.unit), place);
  queue_text_line(ms, line, static_cast<size_t>(n));
  note_output(ms, queue_unit_end(&ms->out));
  held.len = sent.len;
  held.too_long = false;
  held.unit = sent.unit;
  std::memcpy(held.bytes, sent.bytes, sent.len);
  keep.resent++;
  watch_parameter_set(&ms->cuts, static_cast<parameter_set_kind>(kind), id, content.value);
}

// The parameter sets a kept picture needs that its own access unit does
// not send before it, to be sent again if the output lacks them.
void set_due_copies(keep_state* keep, uint64_t number, const picture_info& picture) {
  keep->due[PARAMETERS_VPS] = picture.vps_id >= 0 && !picture.carries_vps ? picture.vps_id : -1;
  keep->due[PARAMETERS_SPS] = picture.sps_id >= 0 && !picture.carries_sps ? picture.sps_id : -1;
  keep->due[PARAMETERS_PPS] = picture.pps_id >= 0 && !picture.carries_pps ? picture.pps_id : -1;
  keep->due_before = number;
}

// A kept access unit begins: what it keeps or drops from here on, and the
// parameter sets its picture needs that its own units do not send.
void keep_access_unit(mark_state* ms, uint64_t number, const picture_info* picture) {
  keep_state& keep = ms->keep;
  const bool was_keeping = keep.keeping;
  keep.keeping = in_ranges(&keep, number);
  // The cut follows naltoggle's gate, as a marker at each edge would
  // (copying is on when a stream begins).
  const bool edge = keep.keeping != was_keeping;
  if (edge) watch_marker(&ms->cuts, number, keep.keeping ? SWITCH_CODE_PASS : SWITCH_CODE_OFF);
  watch_access_unit_begins(ms, number, edge ? 1 : 0);
  if (keep.keeping && picture != nullptr) set_due_copies(&keep, number, *picture);
}

// The copies due in front of a kept picture, at the unit that begins.
void send_due_copies(mark_state* ms) {
  keep_state& keep = ms->keep;
  for (int kind = PARAMETERS_VPS; kind <= PARAMETERS_PPS; kind++) {
    if (keep.due[kind] >= 0) send_again(ms, kind, keep.due[kind], keep.due_before);
    keep.due[kind] = -1;
  }
}

// ---- the reader's calls ----------------------------------------------

// Writes the markers requested for the access unit (or begins its line).
void on_begin_access_unit(void* ctx, uint64_t number, uint64_t first_unit, uint64_t offset,
                          const picture_info* picture) {
  auto* ms = static_cast<mark_state*>(ctx);
  ms->access_units = number + 1;
  if (keeping_mode(ms)) {
    keep_access_unit(ms, number, picture);
    return;
  }
  if (listing(ms)) {
    // The header goes with the first line, once the input has shown that
    // it is a stream nalmark reads.
    const bool h265 = ms->reader.codec == CODEC_H265;
    const char* header = h265 ? LIST_HEADER_H265 : LIST_HEADER;
    if (number == 0) queue_text_line(ms, header, std::strlen(header));
    begin_record(&ms->record, number, offset, h265);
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
  if (watching_cuts(ms)) watch_access_unit_begins(ms, number, placed);
}

// The bound on reordering that the SPS of a picture carries, or -1.
int reorder_bound(const mark_state* ms, const picture_info& picture) {
  if (picture.sps_id < 0) return -1;
  if (reads_h265(ms)) {
    const h265_sps& sps = ms->reader.h265_sets->sps[picture.sps_id];
    return sps.valid ? sps.ordering[sps.max_sub_layers - 1].max_num_reorder_pics : -1;
  }
  const h264_sps& sps = ms->reader.parameters->sps[picture.sps_id];
  return sps.valid ? sps.max_num_reorder_frames : -1;
}

void on_picture(void* ctx, const picture_info& picture) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (listing(ms)) {
    ms->record.has_picture = true;
    ms->record.picture = picture;
    ms->record.reorder = reorder_bound(ms, picture);
  } else if (watching_cuts(ms)) {
    watch_picture(&ms->cuts, ms->access_units - 1, picture);
  }
  // An H.265 access unit begins before its picture is known: the copies
  // it needs go in front of the slice segment that told it.
  if (keeping_mode(ms) && ms->keep.keeping && reads_h265(ms)) set_due_copies(&ms->keep, ms->access_units - 1, picture);
}

void on_slice(void* ctx, const h264_slice& slice, const h264_sps& sps) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (watching_cuts(ms)) watch_slice(&ms->cuts, slice, sps);
}

void on_first_h265_segment(void* ctx, const h265_slice& segment, const h265_sps& sps) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (watching_cuts(ms)) watch_h265_segment(&ms->cuts, segment, sps);
}

// Queues the listing lines whose display ranks are known, or all of them.
void queue_window_lines(mark_state* ms, bool all) {
  char line[LISTING_LINE_MAX];
  for (size_t n; (n = next_window_line(&ms->window, all, line, sizeof line, &ms->totals)) > 0;) {
    queue_text_line(ms, line, n);
  }
}

void on_end_access_unit(void* ctx, uint64_t end) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (!listing(ms)) return;
  add_to_window(&ms->window, ms->record, end);
  queue_window_lines(ms, false);
}

// Zeros between units are the trailing zeros of the unit before, and go
// with it when nalmark keeps access units; the stream's leading zeros then
// go, as naltoggle drops them.
void on_zeros(void* ctx, uint64_t count) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (listing(ms) || (keeping_mode(ms) && !ms->keep.last_unit_kept)) return;
  note_output(ms, queue_bytes(&ms->out, nullptr, count));
}

void on_unit_begins(void* ctx, const unit_info& unit) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (listing(ms)) record_unit(&ms->record, unit);
  if (keeping_mode(ms)) send_due_copies(ms);
  ms->parameter_set_content = start_content_hash();
  const int kind = parameter_kind(ms, unit);
  ms->hashing_parameter_set = watching_cuts(ms) && kind >= 0;
  if (keeping_mode(ms) && kind >= 0) {
    ms->keep.copying_kind = kind;
    ms->keep.copying.len = 0;
    ms->keep.copying.too_long = false;
    ms->keep.copying.unit = unit.number;
  }
}

void on_unit_bytes(void* ctx, const uint8_t* data, uint64_t size, bool transient) {
  auto* ms = static_cast<mark_state*>(ctx);
  parameter_copy& copy = ms->keep.copying;
  if (keeping_mode(ms) && ms->keep.copying_kind >= 0 && !copy.too_long) {
    if (size > PARAMETER_COPY_MAX - copy.len) {
      copy.too_long = true;
    } else if (data != nullptr) {
      std::memcpy(copy.bytes + copy.len, data, static_cast<size_t>(size));
      copy.len += static_cast<size_t>(size);
    } else {
      std::memset(copy.bytes + copy.len, 0, static_cast<size_t>(size));
      copy.len += static_cast<size_t>(size);
    }
  }
  if (ms->hashing_parameter_set) add_to_content_hash(&ms->parameter_set_content, data, size);
  if (!writing(ms)) return;
  note_output(ms, transient ? queue_transient(&ms->out, data, size) : queue_bytes(&ms->out, data, size));
}

void on_unit_ends(void* ctx, const unit_info& unit) {
  auto* ms = static_cast<mark_state*>(ctx);
  const int kind = parameter_kind(ms, unit);
  const int id = kind == PARAMETERS_VPS ? unit.vps_id : kind == PARAMETERS_SPS ? unit.sps_id
               : kind == PARAMETERS_PPS ? unit.pps_id : -1;
  if (watching_cuts(ms) && id >= 0) {
    watch_parameter_set(&ms->cuts, static_cast<parameter_set_kind>(kind), id, ms->parameter_set_content.value);
  }
  if (watching_cuts(ms) && reads_h265(ms) && unit.layer == 0 && unit.type == H265_EOS) watch_end_of_sequence(&ms->cuts);
  keep_state& keep = ms->keep;
  if (keeping_mode(ms)) {
    if (id >= 0) {
      *copy_of(keep.sent, kind, id) = keep.copying;
      if (keep.keeping) *copy_of(keep.held, kind, id) = keep.copying;
    }
    keep.copying_kind = -1;
    keep.last_unit_kept = keep.keeping;
  }
  // A whole unit ends here (its trailing zeros, still pending, may go): a
  // failed output can be cut back to this point.
  if (writing(ms)) note_output(ms, queue_unit_end(&ms->out));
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
bool refused_at_start(stream_failure kind) { return kind == FAIL_CANT_READ_START_CODE || kind == FAIL_NO_START_CODE; }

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
  ms->tell_warning = nullptr;
  ms->tell_ctx = nullptr;
  ms->warnings_told = 0;
  ms->hashing_parameter_set = false;
  ms->keep.ranges = nullptr;
  ms->keep.range_count = 0;
  ms->keep.next_range = 0;
  ms->keep.keeping = true;  // as naltoggle's gate is when a stream begins
  ms->keep.last_unit_kept = false;
  ms->keep.copying_kind = -1;
  ms->keep.copying.len = 0;
  ms->keep.sent = nullptr;
  ms->keep.held = nullptr;
  ms->keep.resent = 0;
  std::fill(std::begin(ms->keep.due), std::end(ms->keep.due), -1);
  ms->keep.due_before = 0;
  ms->record = access_unit_record{};
  start_listing_window(&ms->window);
  ms->totals = listing_totals{};
  if (mode == MODE_STRIP) return strip_init(&ms->strip, input, &ms->out, &ms->failure);
  const access_unit_client client{ms,           on_begin_access_unit, on_picture,         on_slice,
                                  on_first_h265_segment, on_end_access_unit, on_zeros, on_unit_begins,
                                  on_unit_bytes, on_unit_ends,         on_before_refill,   on_output_position};
  return access_units_init(&ms->reader, input, client, &ms->failure);
}

bool mark_keep(mark_state* ms, const keep_range* ranges, size_t range_count) {
  keep_state& keep = ms->keep;
  keep.ranges = ranges;
  keep.range_count = range_count;
  keep.sent = static_cast<parameter_copy*>(std::calloc(PARAMETER_COPIES, sizeof(parameter_copy)));
  keep.held = static_cast<parameter_copy*>(std::calloc(PARAMETER_COPIES, sizeof(parameter_copy)));
  return keep.sent != nullptr && keep.held != nullptr;
}

void mark_release(mark_state* ms) {
  std::free(ms->keep.sent);
  ms->keep.sent = nullptr;
  std::free(ms->keep.held);
  ms->keep.held = nullptr;
  if (ms->mode == MODE_STRIP) {
    strip_release(&ms->strip);
  } else {
    access_units_release(&ms->reader);
  }
}

const annexb_scanner& mark_scanner(const mark_state& ms) { return ms.mode == MODE_STRIP ? ms.strip.scan : ms.reader.scan; }

void mark_force_codec(mark_state* ms, stream_codec codec) {
  if (ms->mode != MODE_STRIP) force_stream_codec(&ms->reader, codec);
}

bool mark_stream(mark_state* ms) {
  if (ms->mode == MODE_STRIP) {
    strip_stream(&ms->strip);
  } else {
    if (read_access_units(&ms->reader) && listing(ms)) queue_window_lines(ms, true);
    if (watching_cuts(ms)) finish_cut_watch(&ms->cuts);
  }
  if (!stops_at_once(ms->failure.kind) && !refused_at_start(ms->failure.kind)) note_output(ms, queue_flush(&ms->out));
  return ms->failure.kind == FAIL_NONE;
}

}  // namespace nalmark
