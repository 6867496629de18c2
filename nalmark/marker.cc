#include "marker.h"

#include <cstdio>
#include <cstring>
#include <new>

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
  return unit.type == H264_SPS ? PARAMETERS_SPS : unit.type == H264_PPS ? PARAMETERS_PPS : -1;
}

// ---- the reader's calls ----------------------------------------------

// Writes the markers requested for the access unit (or begins its line).
// Access unit `number` has begun, and the cut watch has been told: the cut
// warnings this settles are told now, after what is queued (marker lines
// among it) has gone out, so that a line never follows a warning of a
// later access unit.
void tell_settled_warnings(mark_state* ms, uint64_t number) {
  if (ms->tell_warning == nullptr) return;
  settle_cut_warnings(&ms->cuts, number);
  if (ms->warnings_told == ms->cuts.warning_count || !note_output(ms, queue_flush(&ms->out))) return;
  for (; ms->warnings_told < ms->cuts.warning_count; ms->warnings_told++) {
    ms->tell_warning(ms->tell_ctx, ms->cuts.warnings[ms->warnings_told]);
  }
}

void on_begin_access_unit(void* ctx, uint64_t number, uint64_t first_unit, uint64_t offset,
                          const picture_info* picture) {
  auto* ms = static_cast<mark_state*>(ctx);
  ms->access_units = number + 1;
  // The reader tells the codec before the first access unit, once and for
  // the whole stream.
  if (number == 0) {
    ms->cuts.codec = ms->reader.codec;
    ms->window.places.codec = ms->reader.codec;
    // The first block is still at hand: a forced codec is checked against
    // what the stream's parameter sets tell.
    size_t len = 0;
    uint64_t total = 0;
    const uint8_t* first = scanner_first_bytes(&ms->reader.scan, &len, &total);
    stream_codec told = CODEC_H264;
    ms->codec_misnamed = ms->reader.forced_codec >= 0 && parameter_sets_tell_codec(first, len, &told) &&
                         told != ms->reader.codec;
  }
  if (keeping_mode(ms)) {
    keep_access_unit(&ms->keep, number, picture);
    if (ms->fix.on) fixer_access_unit(&ms->fix, number, ms->keep.keeping);
    tell_settled_warnings(ms, number);
    return;
  }
  if (listing(ms)) {
    // The header goes with the first line, once the input has shown that
    // it is a stream nalmark reads.
    const char* header = reads_h265(ms) ? LIST_HEADER_H265 : LIST_HEADER_H264;
    if (number == 0) queue_text_line(ms, header, std::strlen(header));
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
  if (watching_cuts(ms)) {
    watch_access_unit(&ms->cuts, placed);
    tell_settled_warnings(ms, number);
  }
}

// Where the listing's rate comes from, told by the SPS of the first
// picture that has one: an H.265 VPS's timing, or an H.264 VUI's timing
// that fixes no rate (x264 writes fixed_frame_rate_flag 0 by default), so
// that the totals can say what --fps to give.
void note_rate_source(mark_state* ms, const picture_info& picture) {
  listing_totals& t = ms->totals;
  if (t.rate_noted || picture.sps_id < 0) return;
  if (reads_h265(ms)) {
    const h265_sps& sps = ms->reader.h265.sets->sps[picture.sps_id];
    if (!sps.valid || picture.num_units_in_tick == 0) return;
    t.rate_from_vps = !sps.timing.timing_info_present;
  } else {
    const h264_sps& sps = ms->reader.h264.parameters->sps[picture.sps_id];
    if (!sps.valid) return;
    if (picture.num_units_in_tick == 0) {
      if (!sps.vui.timing_info_present || sps.vui.num_units_in_tick == 0 || sps.vui.time_scale == 0) return;
      t.unfixed_units_in_tick = sps.vui.num_units_in_tick;
      t.unfixed_time_scale = sps.vui.time_scale;
    }
  }
  t.rate_noted = true;
}

void on_picture(void* ctx, const picture_info& picture) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (listing(ms)) {
    ms->record.has_picture = true;
    ms->record.picture = picture;
    note_rate_source(ms, picture);
  } else if (watching_cuts(ms)) {
    watch_picture(&ms->cuts, ms->access_units - 1, picture);
    if (ms->fix.on) fixer_picture(&ms->fix, ms->access_units - 1, picture, ms->keep);
  }
  // An H.265 access unit begins before its picture is known: the copies
  // it needs go in front of the slice segment that told it.
  if (keeping_mode(ms) && reads_h265(ms)) keep_picture(&ms->keep, ms->access_units - 1, picture);
}

void on_slice(void* ctx, const h264_slice& slice, const h264_sps& sps) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (watching_cuts(ms)) watch_slice(&ms->cuts, slice, sps);
  if (ms->fix.on) fixer_slice(&ms->fix, slice, sps);
}

void on_first_h265_segment(void* ctx, const h265_slice& segment, const h265_sps& sps) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (watching_cuts(ms)) watch_h265_segment(&ms->cuts, segment, sps);
  if (ms->fix.on) fixer_h265_segment(&ms->fix, segment, sps);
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
  const int kind = parameter_kind(ms, unit);
  if (keeping_mode(ms)) keep_unit_begins(&ms->keep, ms->reader.codec, kind, unit);
  ms->parameter_set_content = start_content_hash();
  ms->hashing_parameter_set = watching_cuts(ms) && kind >= 0;
}

void on_unit_bytes(void* ctx, const uint8_t* data, uint64_t size, bool transient) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (keeping_mode(ms)) keep_unit_bytes(&ms->keep, data, size);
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
    if (ms->fix.on) fixer_parameter_set(&ms->fix, static_cast<parameter_set_kind>(kind), id, ms->parameter_set_content.value);
  }
  if (watching_cuts(ms) && reads_h265(ms) && unit.layer == 0 && unit.type == H265_EOS) {
    watch_end_of_sequence(&ms->cuts);
    if (ms->fix.on) fixer_end_of_sequence(&ms->fix);
  }
  if (keeping_mode(ms)) keep_unit_ends(&ms->keep, kind, id);
  // A whole unit ends here (its trailing zeros, still pending, may go): a
  // failed output can be cut back to this point.
  if (writing(ms)) note_output(ms, queue_unit_end(&ms->out));
}

bool on_before_refill(void* ctx) {
  auto* ms = static_cast<mark_state*>(ctx);
  return note_output(ms, queue_flush(&ms->out));
}

uint64_t on_output_position(void* ctx) {
  return queue_output_position(&static_cast<const mark_state*>(ctx)->out);
}

// A failure at the very start of the input: it is refused, and nothing of
// it is written or listed.
bool refused_at_start(stream_failure kind) { return kind == FAIL_CANT_READ_START_CODE || kind == FAIL_NO_START_CODE; }

}  // namespace

bool mark_init(mark_state* ms, byte_source input, byte_sink output, byte_sink listing_sink, mark_mode mode,
               const marker_request* requests, size_t request_count) {
  queue_init(&ms->out, output, listing_sink);
  ms->mode = mode;
  ms->requests = requests;
  ms->request_count = request_count;
  start_cut_watch(&ms->cuts);
  if (mode == MODE_STRIP) return strip_init(&ms->strip, input, &ms->out, &ms->failure);
  const access_unit_client client{ms,           on_begin_access_unit, on_picture,         on_slice,
                                  on_first_h265_segment, on_end_access_unit, on_zeros, on_unit_begins,
                                  on_unit_bytes, on_unit_ends,         on_before_refill,   on_output_position};
  return access_units_init(&ms->reader, input, client, &ms->failure);
}

bool mark_keep(mark_state* ms, const keep_range* ranges, size_t range_count) {
  return keep_init(&ms->keep, ranges, range_count, &ms->out, &ms->failure, &ms->cuts);
}

namespace {

// keep's question for frames: and time:, answered by the scout. What is
// queued goes out before a wait for the scout, which may wait on a live
// input. The fixer learns the access unit's place before the cut watch
// takes it.
bool kept_by_scout(void* ctx, uint64_t number) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (!scout_knows(ms->scout, number) && !note_output(ms, queue_flush(&ms->out))) return false;
  scout_place place;
  const bool kept = scout_keeps(ms->scout, number, &place);
  if (ms->fix.on) fixer_before(&ms->fix, number, place, ms->cuts, ms->keep.keeping);
  return kept;
}

}  // namespace

bool mark_keep_pictures(mark_state* ms, const keep_range* ranges, size_t range_count, keep_count counted,
                        picture_rate rate, void (*stop_input)(void* ctx), void* stop_ctx,
                        const byte_source* own_input) {
  if (!mark_keep(ms, ranges, range_count)) return false;
  ms->scout = new (std::nothrow) display_scout;
  if (ms->scout == nullptr ||
      !scout_init(ms->scout, own_input != nullptr ? *own_input : ms->reader.scan.input, stop_input, stop_ctx, counted,
                  ranges, range_count, rate, &ms->failure)) {
    return false;
  }
  // The run's reader reads what the scout read, or the same of its own.
  if (own_input != nullptr) scout_read_own(ms->scout, ms->reader.scan.input);
  ms->reader.scan.input = scout_source(ms->scout);
  ms->keep.kept = kept_by_scout;
  ms->keep.kept_ctx = ms;
  return fixer_init(&ms->fix, counted, ranges, range_count);
}

void mark_release(mark_state* ms) {
  if (ms->scout != nullptr) scout_release(ms->scout);
  delete ms->scout;
  ms->scout = nullptr;
  fixer_release(&ms->fix);
  keep_release(&ms->keep);
  if (ms->mode == MODE_STRIP) {
    strip_release(&ms->strip);
  } else {
    access_units_release(&ms->reader);
  }
}

const annexb_scanner& mark_scanner(const mark_state& ms) { return ms.mode == MODE_STRIP ? ms.strip.scan : ms.reader.scan; }

void mark_force_codec(mark_state* ms, stream_codec codec) {
  if (ms->mode != MODE_STRIP) force_stream_codec(&ms->reader, codec);
  if (ms->scout != nullptr) scout_force_codec(ms->scout, codec);
}

bool mark_stream(mark_state* ms) {
  if (ms->mode == MODE_STRIP) {
    strip_stream(&ms->strip);
  } else if (ms->scout != nullptr && !scout_start(ms->scout)) {
    ms->failure = {FAIL_NO_MEMORY, 0};
  } else {
    if (read_access_units(&ms->reader) && listing(ms)) queue_window_lines(ms, true);
    // Whatever became of the run, the scout stops here, and what it found
    // is there for the reports.
    if (ms->scout != nullptr) scout_stop(ms->scout);
    if (watching_cuts(ms)) finish_cut_watch(&ms->cuts);
    fixer_finish(&ms->fix);
  }
  if (!stops_at_once(ms->failure.kind) && !refused_at_start(ms->failure.kind)) note_output(ms, queue_flush(&ms->out));
  return ms->failure.kind == FAIL_NONE;
}

}  // namespace nalmark
