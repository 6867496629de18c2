// The codec-blind driver of the access-unit reader: the scanner's consumer,
// the units held after a picture, and the client's calls. Where an access
// unit begins and what a picture is, the codec's rules say
// (access_units_codec.h).
#include "access_units.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "access_units_codec.h"
#include "growable.h"

namespace annexb {

namespace reader_parts {

void begin_access_unit(access_unit_reader* r, uint64_t first_unit, uint64_t offset, const picture_info* picture) {
  if (r->access_units > 0) r->client.end_access_unit(r->client.ctx, offset);
  r->client.begin_access_unit(r->client.ctx, r->access_units++, first_unit, offset, picture);
}

namespace {

void hand_on_zeros(access_unit_reader* r) {
  if (r->pending_zeros > 0) r->client.zeros(r->client.ctx, r->pending_zeros);
  r->pending_zeros = 0;
}

// Bytes held and the records of the units holding them, against
// HELD_BYTES_MAX.
size_t held_charge(const access_unit_reader* r, size_t more_bytes, size_t more_units) {
  return r->held_len + more_bytes + (r->held_count + more_units) * sizeof(held_unit);
}

bool hold_bytes(access_unit_reader* r, const uint8_t* data, uint64_t size) {
  if (size > HELD_BYTES_MAX || held_charge(r, static_cast<size_t>(size), 0) > HELD_BYTES_MAX) {
    fail(r, FAIL_HELD_FULL);
    return false;
  }
  const auto n = static_cast<size_t>(size);
  void* buffer = r->held;
  if (!reserve_items_up_to(&buffer, &r->held_bytes_capacity, r->held_len, n, 1, 4096, HELD_BYTES_MAX)) {
    fail(r, FAIL_NO_MEMORY);
    return false;
  }
  r->held = static_cast<uint8_t*>(buffer);
  if (data != nullptr) {
    std::memcpy(r->held + r->held_len, data, n);
  } else {
    std::memset(r->held + r->held_len, 0, n);
  }
  r->held_len += n;
  r->held_units[r->held_count - 1].len += n;
  return true;
}

}  // namespace

// ---- the units held after a picture ------------------------------------

void hold_unit(access_unit_reader* r, bool may_begin) {
  if (held_charge(r, r->head_len, 1) > HELD_BYTES_MAX) {
    fail(r, FAIL_HELD_FULL);
    return;
  }
  void* units = r->held_units;
  if (!reserve_items_up_to(&units, &r->held_capacity, r->held_count, 1, sizeof(held_unit), 16,
                           HELD_BYTES_MAX / sizeof(held_unit))) {
    fail(r, FAIL_NO_MEMORY);
    return;
  }
  r->held_units = static_cast<held_unit*>(units);
  const bool none_may_begin = r->first_may_begin == r->held_count;
  r->held_units[r->held_count++] = {r->pending_zeros, r->held_len, 0, r->unit, may_begin, {}};
  if (none_may_begin && !may_begin) r->first_may_begin = r->held_count;
  r->pending_zeros = 0;
  r->role = ROLE_HELD;
  hold_bytes(r, r->head, r->head_len);
}

void hand_on_held(access_unit_reader* r, size_t from, size_t to) {
  const access_unit_client& c = r->client;
  for (size_t i = from; i < to && !stopped(r); i++) {
    const held_unit& u = r->held_units[i];
    if (u.zeros_before > 0) c.zeros(c.ctx, u.zeros_before);
    c.unit_begins(c.ctx, u.info);
    c.unit_bytes(c.ctx, r->held + u.at, u.len, true);
    c.unit_ends(c.ctx, u.info);
  }
}

// ---- what the rules share ------------------------------------------------

void stream_unit(access_unit_reader* r) {
  r->role = ROLE_STREAMED;
  hand_on_zeros(r);
  r->client.unit_begins(r->client.ctx, r->unit);
  r->client.unit_bytes(r->client.ctx, r->head, r->head_len, true);
}

size_t unit_rbsp(const access_unit_reader* r, size_t header_bytes, uint8_t* rbsp, size_t capacity) {
  const size_t payload_at = static_cast<size_t>(r->prefix_len) + header_bytes;
  if (r->head_len <= payload_at) return 0;
  return unescape_rbsp(r->head + payload_at, r->head_len - payload_at, rbsp, capacity);
}

namespace {

// A codec's rules (access_units_codec.h), as the driver calls them.
struct access_unit_rules {
  size_t header_bytes;
  void (*decide_role)(access_unit_reader* r);
  void (*decide_slice)(access_unit_reader* r);
  size_t (*kept_at_end)(const unit_info& unit);
  void (*read_unit)(access_unit_reader* r);
  bool (*slice_head_whole)(const access_unit_reader* r);
};

// Each codec's rules, at its stream_codec.
static_assert(CODEC_H264 == 0 && CODEC_H265 == 1);
constexpr access_unit_rules RULES[] = {
    {H264_HEADER_BYTES, h264_decide_role, h264_decide_slice, h264_kept_at_end, h264_read_unit, h264_slice_head_whole},
    {H265_HEADER_BYTES, h265_decide_role, h265_decide_slice, h265_kept_at_end, h265_read_unit, h265_slice_head_whole},
};

const access_unit_rules& rules(const access_unit_reader* r) { return RULES[r->codec]; }

// The unit's first bytes are in (or all of it, when it is shorter): what
// becomes of it.
void decide_role(access_unit_reader* r) {
  // Access unit 0 begins with the stream, before its leading zeros.
  if (r->unit_count == 1) begin_access_unit(r, 0, r->unit.offset, nullptr);
  rules(r).decide_role(r);
}

void decide_and_stream_slice(access_unit_reader* r) {
  rules(r).decide_slice(r);
  if (!stopped(r)) stream_unit(r);
}

void settle_unit(access_unit_reader* r) {
  if (r->role == ROLE_UNDECIDED) decide_role(r);
  if (r->role == ROLE_SLICE) decide_and_stream_slice(r);
}

// ---- the scanner's calls ---------------------------------------------

void on_leading_zeros(void* ctx, uint64_t count) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  r->pending_zeros += count;
  r->input_offset += count;
}

void on_begin_unit(void* ctx, int prefix_len) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  if (r->unit_count == 0) {
    // Which codec the stream is, from its first units (read on as far as
    // they tell).
    if (r->forced_codec >= 0) {
      // Read as named; the first bytes are read on as far as the check
      // of the name against them needs.
      read_codec_evidence(&r->scan);
      r->codec = static_cast<stream_codec>(r->forced_codec);
    } else {
      r->codec = guess_scanned_codec(&r->scan);
    }
  }
  r->unit_count++;
  r->head_len = 0;
  r->prefix_len = prefix_len;
  r->role = stopped(r) ? ROLE_REFUSED : ROLE_UNDECIDED;
  r->unit = unit_info{r->unit_count - 1, r->input_offset, -1, false, -1, -1, -1, -1, 0};
}

void keep_head(access_unit_reader* r, const uint8_t* data, size_t n) {
  if (data != nullptr) {
    std::memcpy(r->head + r->head_len, data, n);
  } else {
    std::memset(r->head + r->head_len, 0, n);
  }
  r->head_len += n;
}

void on_unit_bytes(void* ctx, const uint8_t* data, uint64_t size) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  r->input_offset += size;
  while (size > 0 && !stopped(r)) {
    // The role is decided on the prefix and two header bytes; a slice's on
    // its header, as much of it as SLICE_HEAD_MAX holds.
    const bool gathering = r->role == ROLE_UNDECIDED || r->role == ROLE_SLICE;
    if (gathering) {
      const size_t limit = r->role == ROLE_UNDECIDED ? static_cast<size_t>(r->prefix_len) + 2 : SLICE_HEAD_MAX;
      const auto n = static_cast<size_t>(std::min<uint64_t>(size, limit - r->head_len));
      keep_head(r, data, n);
      if (data != nullptr) data += n;
      size -= n;
      if (r->head_len < limit) return;
      if (r->role == ROLE_UNDECIDED) {
        decide_role(r);
      } else {
        decide_and_stream_slice(r);
      }
      continue;
    }
    // Kept for the parameter sets and SEI, read at the unit's end.
    const size_t kept = rules(r).kept_at_end(r->unit);
    if (r->head_len < kept) keep_head(r, data, static_cast<size_t>(std::min<uint64_t>(size, kept - r->head_len)));
    if (r->role == ROLE_STREAMED) {
      r->client.unit_bytes(r->client.ctx, data, size, false);
    } else if (r->role == ROLE_HELD) {
      hold_bytes(r, data, size);
    }
    return;
  }
}

// The payload is complete once its trailing zeros begin, so a unit shorter
// than its deciding bytes is decided here, before its own zeros are set
// pending behind it.
void on_trailing_zeros(void* ctx, const uint8_t*, uint64_t size) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  if (!stopped(r)) settle_unit(r);
  r->pending_zeros += size;
  r->input_offset += size;
}

long long on_end_unit(void* ctx, bool) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  if (stopped(r)) return UNIT_IO_FAILURE;
  settle_unit(r);
  if (stopped(r)) return UNIT_IO_FAILURE;
  rules(r).read_unit(r);
  if (r->role == ROLE_HELD) {
    r->held_units[r->held_count - 1].info = r->unit;
  } else {
    r->client.unit_ends(r->client.ctx, r->unit);
  }
  return r->failure->kind == FAIL_NONE ? 1 : UNIT_IO_FAILURE;
}

void on_final_zeros(void* ctx, uint64_t count) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  r->input_offset += count;
  if (stopped(r)) return;
  // The units held after the last picture belong to it.
  release_into_previous_access_unit(r);
  r->pending_zeros += count;
  hand_on_zeros(r);
}

// Before the input is read on (a live source may wait there), a unit whose
// role its bytes so far already settle is decided, so that it and what is
// held for it go out now rather than after the next read: a unit by its
// header, a slice by a header that reads whole.
void settle_before_read(access_unit_reader* r) {
  if (stopped(r)) return;
  const auto header_at = static_cast<size_t>(r->prefix_len);
  if (r->role == ROLE_UNDECIDED && r->head_len >= header_at + rules(r).header_bytes) decide_role(r);
  if (r->role == ROLE_SLICE && r->head_len > header_at + 2 && rules(r).slice_head_whole(r)) {
    decide_and_stream_slice(r);
  }
}

bool on_before_refill(void* ctx) {
  auto* r = static_cast<access_unit_reader*>(ctx);
  settle_before_read(r);
  return !stopped(r) && r->client.before_refill(r->client.ctx);
}

// Where the next byte of the input would land in the output: after what
// the client wrote and the zeros still pending.
uint64_t on_output_position(void* ctx) {
  const auto* r = static_cast<const access_unit_reader*>(ctx);
  const uint64_t at = r->client.output_position(r->client.ctx);
  return at == NO_OUTPUT_POSITION ? NO_OUTPUT_POSITION : at + r->pending_zeros;
}

}  // namespace

}  // namespace reader_parts

using namespace reader_parts;

bool access_units_init(access_unit_reader* r, byte_source input, access_unit_client client, failure_record* failure) {
  r->failure = failure;
  r->client = client;
  r->head = static_cast<uint8_t*>(std::malloc(PARAMETER_SET_MAX));
  r->rbsp = static_cast<uint8_t*>(std::malloc(PARAMETER_SET_MAX));
  r->h264.parameters = static_cast<h264_parameter_sets*>(std::calloc(1, sizeof(h264_parameter_sets)));
  r->h265.sets = static_cast<h265_parameter_sets*>(std::calloc(1, sizeof(h265_parameter_sets)));
  const unit_consumer consumer{r, on_leading_zeros, on_begin_unit, on_unit_bytes, on_trailing_zeros, on_end_unit,
                               on_final_zeros, on_before_refill, on_output_position};
  const bool scanner = scanner_init(&r->scan, input, consumer, failure);
  return scanner && r->head != nullptr && r->rbsp != nullptr && r->h264.parameters != nullptr &&
         r->h265.sets != nullptr;
}

void access_units_release(access_unit_reader* r) {
  scanner_release(&r->scan);
  std::free(r->head);
  r->head = nullptr;
  std::free(r->rbsp);
  r->rbsp = nullptr;
  std::free(r->h264.parameters);
  r->h264.parameters = nullptr;
  std::free(r->h265.sets);
  r->h265.sets = nullptr;
  std::free(r->held_units);
  r->held_units = nullptr;
  std::free(r->held);
  r->held = nullptr;
}

void force_stream_codec(access_unit_reader* r, stream_codec codec) { r->forced_codec = codec; }

bool read_access_units(access_unit_reader* r) {
  while (scan_unit(&r->scan) > 0) {
  }
  if (r->failure->kind != FAIL_NONE) return false;
  // What is held after the last picture belongs to it: a delimiter or an
  // SEI at the very end is no access unit of its own.
  release_into_previous_access_unit(r);
  hand_on_zeros(r);
  if (r->access_units > 0 && !stopped(r)) r->client.end_access_unit(r->client.ctx, r->input_offset);
  return r->failure->kind == FAIL_NONE;
}

}  // namespace annexb
