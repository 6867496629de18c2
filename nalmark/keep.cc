#include "keep.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "content_hash.h"

namespace nalmark {

using namespace annexb;

namespace {

bool note_output(keep_state* keep, bool queued) {
  if (!queued && keep->failure->kind == FAIL_NONE) *keep->failure = {FAIL_WRITE, keep->out->output_errno};
  return queued;
}

// Whether access unit `number` is in a range; asked in increasing order.
bool in_ranges(keep_state* keep, uint64_t number) {
  while (keep->next_range < keep->range_count && keep->ranges[keep->next_range].last < number) keep->next_range++;
  return keep->next_range < keep->range_count && keep->ranges[keep->next_range].first <= number;
}

parameter_copy* copy_of(parameter_copy* copies, int kind, int id) {
  const size_t first[] = {0, H265_MAX_VPS, H265_MAX_VPS + H264_MAX_SPS};
  return copies + first[kind] + id;
}

uint64_t* held_of(keep_state* keep, int kind, int id) {
  const size_t first[] = {0, H265_MAX_VPS, H265_MAX_VPS + H264_MAX_SPS};
  return keep->held + first[kind] + id;
}

const char* const PARAMETER_NAMES[] = {"VPS", "SPS", "PPS"};

bool same_bytes(const parameter_copy& a, const parameter_copy& b) {
  return a.len == b.len && !a.too_long && !b.too_long && std::memcmp(a.bytes, b.bytes, a.len) == 0;
}

// The set just copied, sent under its id: a new version of that copy
// unless its bytes are the copy's. Returns false when there is no memory.
bool take_copy(keep_state* keep, parameter_copy* copy) {
  const parameter_copy& from = keep->copying;
  copy->unit = from.unit;
  if (copy->version != 0 && same_bytes(*copy, from)) return true;
  copy->version = ++keep->versions;
  copy->too_long = from.too_long;
  copy->len = 0;
  if (from.too_long) return true;
  if (from.len > copy->capacity) {
    auto* grown = static_cast<uint8_t*>(std::realloc(copy->bytes, from.len));
    if (grown == nullptr) return false;
    copy->bytes = grown;
    copy->capacity = from.len;
  }
  std::memcpy(copy->bytes, from.bytes, from.len);
  copy->len = from.len;
  return true;
}

// Puts a copy of the parameter set (kind, id) as the stream sent it last
// in front of the picture of kept access unit `number`, when the output
// does not hold it so: the access unit that sent it was dropped.
void send_again(keep_state* keep, stream_codec codec, int kind, int id, uint64_t number, bool after_delimiter) {
  const parameter_copy& sent = *copy_of(keep->sent, kind, id);
  uint64_t& held = *held_of(keep, kind, id);
  if (sent.len == 0 || sent.too_long || held == sent.version) return;
  note_output(keep, queue_transient(keep->out, sent.bytes, sent.len));
  content_hash content = start_content_hash();
  add_to_content_hash(&content, sent.bytes, sent.len);
  char line[LISTING_LINE_MAX];
  const char* const where = codec == CODEC_H265 ? "in access unit %llu, before its first slice"
                            : after_delimiter     ? "in access unit %llu, after its delimiter"
                                                  : "before access unit %llu";
  char place[64];
  std::snprintf(place, sizeof place, where, static_cast<unsigned long long>(number));
  const int n = std::snprintf(line, sizeof line, "%s %d of nalu %llu sent again, %s\n", PARAMETER_NAMES[kind], id,
                              static_cast<unsigned long long>(sent.unit), place);
  if (n > 0) note_output(keep, queue_line(keep->out, line, static_cast<size_t>(n)));
  note_output(keep, queue_unit_end(keep->out));
  held = sent.version;
  keep->resent++;
  watch_parameter_set(keep->cuts, static_cast<parameter_set_kind>(kind), id, content.value);
}

// The parameter sets a kept picture needs that its own access unit does
// not send before it, to be sent again if the output lacks them.
void set_due_copies(keep_state* keep, uint64_t number, const picture_info& picture) {
  keep->due[PARAMETERS_VPS] = picture.vps_id >= 0 && !picture.carries_vps ? picture.vps_id : -1;
  keep->due[PARAMETERS_SPS] = picture.sps_id >= 0 && !picture.carries_sps ? picture.sps_id : -1;
  keep->due[PARAMETERS_PPS] = picture.pps_id >= 0 && !picture.carries_pps ? picture.pps_id : -1;
  keep->due_before = number;
}

}  // namespace

bool keep_init(keep_state* keep, const keep_range* ranges, size_t range_count, output_queue* out,
               failure_record* failure, cut_watch* cuts) {
  *keep = keep_state{};
  keep->ranges = ranges;
  keep->range_count = range_count;
  keep->out = out;
  keep->failure = failure;
  keep->cuts = cuts;
  keep->copying.bytes = static_cast<uint8_t*>(std::malloc(PARAMETER_COPY_MAX));
  keep->copying.capacity = PARAMETER_COPY_MAX;
  keep->sent = static_cast<parameter_copy*>(std::calloc(PARAMETER_COPIES, sizeof(parameter_copy)));
  keep->held = static_cast<uint64_t*>(std::calloc(PARAMETER_COPIES, sizeof(uint64_t)));
  return keep->copying.bytes != nullptr && keep->sent != nullptr && keep->held != nullptr;
}

void keep_release(keep_state* keep) {
  std::free(keep->copying.bytes);
  keep->copying.bytes = nullptr;
  if (keep->sent != nullptr) {
    for (size_t k = 0; k < PARAMETER_COPIES; k++) std::free(keep->sent[k].bytes);
  }
  std::free(keep->sent);
  keep->sent = nullptr;
  std::free(keep->held);
  keep->held = nullptr;
}

void keep_access_unit(keep_state* keep, uint64_t number, const picture_info* picture) {
  const bool was_keeping = keep->keeping;
  keep->keeping = keep->kept != nullptr ? keep->kept(keep->kept_ctx, number) : in_ranges(keep, number);
  // The cut follows naltoggle's gate, as a marker at each edge would
  // (copying is on when a stream begins).
  const bool edge = keep->keeping != was_keeping;
  if (edge) watch_marker(keep->cuts, number, keep->keeping ? SWITCH_CODE_PASS : SWITCH_CODE_OFF);
  watch_access_unit(keep->cuts, edge ? 1 : 0);
  if (keep->keeping && picture != nullptr) set_due_copies(keep, number, *picture);
}

void keep_picture(keep_state* keep, uint64_t number, const picture_info& picture) {
  if (keep->keeping) set_due_copies(keep, number, picture);
}

void keep_unit_begins(keep_state* keep, stream_codec codec, int kind, const unit_info& unit) {
  // The copies due in front of a kept picture, at the unit that begins;
  // but an H.264 access unit delimiter stays its access unit's first unit
  // (7.4.1.2.3), so they go right after it. (H.265's go in front of a
  // slice segment, after any delimiter.)
  const bool due = keep->due[PARAMETERS_VPS] >= 0 || keep->due[PARAMETERS_SPS] >= 0 || keep->due[PARAMETERS_PPS] >= 0;
  if (due && codec == CODEC_H264 && unit.type == H264_AUD && !keep->due_after_delimiter) {
    keep->due_after_delimiter = true;
  } else {
    for (int k = PARAMETERS_VPS; k <= PARAMETERS_PPS; k++) {
      if (keep->due[k] >= 0) send_again(keep, codec, k, keep->due[k], keep->due_before, keep->due_after_delimiter);
      keep->due[k] = -1;
    }
    keep->due_after_delimiter = false;
  }
  if (kind < 0) return;
  keep->copying_kind = kind;
  keep->copying.len = 0;
  keep->copying.too_long = false;
  keep->copying.unit = unit.number;
}

void keep_unit_bytes(keep_state* keep, const uint8_t* data, uint64_t size) {
  parameter_copy& copy = keep->copying;
  if (keep->copying_kind < 0 || copy.too_long) return;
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

bool keep_can_send(const keep_state* keep, int kind, int id) {
  const parameter_copy& sent = *copy_of(keep->sent, kind, id);
  return sent.len > 0 && !sent.too_long;
}

void keep_unit_ends(keep_state* keep, int kind, int id) {
  if (id >= 0) {
    parameter_copy* sent = copy_of(keep->sent, kind, id);
    if (!take_copy(keep, sent) && keep->failure->kind == FAIL_NONE) *keep->failure = {FAIL_NO_MEMORY, 0};
    if (keep->keeping) *held_of(keep, kind, id) = sent->version;
  }
  keep->copying_kind = -1;
  keep->last_unit_kept = keep->keeping;
}

}  // namespace nalmark
