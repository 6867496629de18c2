#include "marker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "growable.h"

namespace nalmark {

using namespace annexb;

const char* const LIST_HEADER = "au\toffset\tbytes\tunits\tslice\tidr\tstructure\tframe_num\tpoc\n";

namespace {

const char* const SLICE_LETTERS[] = {"P", "B", "I", "SP", "SI"};

int unit_type(const mark_state* ms) {
  return ms->head_len > static_cast<size_t>(ms->prefix_len) ? ms->head[ms->prefix_len] & 0x1F : -1;
}

bool is_slice(int type) { return type == NAL_SLICE || type == NAL_PARTITION_A || type == NAL_IDR_SLICE; }

// VCL units that never begin a picture: data partitions B and C, and the
// extension slices of other layers and views.
bool never_begins_picture(int type) {
  return type == NAL_PARTITION_B || type == NAL_PARTITION_C || type == NAL_SLICE_EXTENSION ||
         type == NAL_SLICE_DEPTH_EXTENSION;
}

// Units that belong to the access unit of the picture before them unless a
// unit that may begin a new one came between: end of sequence and of
// stream, filler data, SPS extensions, auxiliary slices.
bool follows_picture_before(int type) {
  return (type >= NAL_END_OF_SEQUENCE && type <= NAL_SPS_EXTENSION) || type == NAL_AUXILIARY_SLICE;
}

bool may_begin_access_unit(int type) {
  return type == NAL_SEI || type == NAL_SPS || type == NAL_PPS || type == NAL_AUD || (type >= NAL_PREFIX && type <= NAL_RESERVED_18);
}

bool listing(const mark_state* ms) { return ms->mode == MODE_LIST; }

bool note_output(mark_state* ms, bool queued) {
  if (!queued && ms->failure.kind == FAIL_NONE) ms->failure = {FAIL_WRITE, ms->out.output_errno};
  return queued;
}

void fail(mark_state* ms, stream_failure kind) {
  if (ms->failure.kind == FAIL_NONE) ms->failure = {kind, 0, ms->unit_count - 1};
}

void queue_zeros(mark_state* ms) {
  if (ms->pending_zeros > 0 && !listing(ms)) note_output(ms, queue_bytes(&ms->out, nullptr, ms->pending_zeros));
  ms->pending_zeros = 0;
}

// Queues one listing line; a line longer than a listing line may be is cut,
// and still ends in a newline.
void queue_text_line(mark_state* ms, char* line, int len) {
  if (len <= 0) return;
  size_t n = static_cast<size_t>(len);
  if (n >= LISTING_LINE_MAX) {
    n = LISTING_LINE_MAX - 1;
    line[n - 1] = '\n';
  }
  note_output(ms, queue_line(&ms->out, line, n));
}

// Appends an item to a comma-separated list in a fixed buffer; a full one
// ends in "...".
void append_item(char* buffer, size_t capacity, size_t* len, const char* item) {
  if (*len + 8 >= capacity) return;
  const int n = std::snprintf(buffer + *len, capacity - *len, "%s%s", *len > 0 ? "," : "", item);
  if (n < 0) return;
  if (*len + static_cast<size_t>(n) + 8 >= capacity) {
    *len += static_cast<size_t>(std::snprintf(buffer + *len, capacity - *len, ",..."));
    return;
  }
  *len += static_cast<size_t>(n);
}

// ---- --list ------------------------------------------------------------

void record_unit(mark_state* ms, int type) {
  if (!listing(ms)) return;
  char item[8];
  std::snprintf(item, sizeof item, "%d", type);
  append_item(ms->record.units, sizeof ms->record.units, &ms->record.units_len, item);
}

void record_slice(mark_state* ms, const h264_slice& slice) {
  if (!listing(ms) || slice.redundant_pic_cnt != 0) return;
  append_item(ms->record.slices, sizeof ms->record.slices, &ms->record.slices_len, SLICE_LETTERS[slice.slice_type]);
}

// Prints the line of the access unit being read, which ends at input
// offset end, and counts its picture.
void list_access_unit(mark_state* ms, uint64_t end) {
  const access_unit_record& r = ms->record;
  const h264_slice& s = r.first_slice;
  char line[LISTING_LINE_MAX];
  int n = 0;
  if (r.has_picture) {
    const char* structure = !s.field_pic ? "frame" : s.bottom_field ? "bottom" : "top";
    char poc[24] = "-";
    if (r.poc_known) std::snprintf(poc, sizeof poc, "%lld", static_cast<long long>(r.poc));
    n = std::snprintf(line, sizeof line, "%llu\t%llu\t%llu\t%s\t%s\t%d\t%s\t%u\t%s\n",
                      static_cast<unsigned long long>(r.number), static_cast<unsigned long long>(r.offset),
                      static_cast<unsigned long long>(end - r.offset), r.units, r.slices,
                      s.nal_unit_type == NAL_IDR_SLICE ? 1 : 0, structure, s.frame_num, poc);
    ms->frames += s.field_pic ? 0 : 1;
    ms->top_fields += s.field_pic && !s.bottom_field ? 1 : 0;
    ms->bottom_fields += s.field_pic && s.bottom_field ? 1 : 0;
    ms->idr_pictures += s.nal_unit_type == NAL_IDR_SLICE ? 1 : 0;
  } else {
    n = std::snprintf(line, sizeof line, "%llu\t%llu\t%llu\t%s\t-\t-\t-\t-\t-\n", static_cast<unsigned long long>(r.number),
                      static_cast<unsigned long long>(r.offset), static_cast<unsigned long long>(end - r.offset), r.units);
  }
  queue_text_line(ms, line, n);
}

// ---- access units, markers and what naltoggle will keep ----------------

void warn(mark_state* ms, cut_warning kind, uint64_t access_unit, int mode) {
  if (!ms->warnings[kind].said) ms->warnings[kind] = {true, access_unit, mode};
}

// A parameter set sent in the access unit being read: whether it is kept.
void note_parameter_set(mark_state* ms, int sps_id, int pps_id) {
  for (kept_in_mode& m : ms->modes) {
    if (sps_id >= 0) m.sps_kept[sps_id] = m.kept;
    if (pps_id >= 0) m.pps_kept[pps_id] = m.kept;
  }
  if (sps_id >= 0) ms->sps_sent[sps_id] = true;
  if (pps_id >= 0) ms->pps_sent[pps_id] = true;
}

// Begins access unit ms->access_units before unit `number` at input offset
// `offset`: its markers are written (or its line begun), and naltoggle's
// selections follow them.
size_t open_access_unit(mark_state* ms, uint64_t number, uint64_t offset) {
  const uint64_t access_unit = ms->access_units++;
  if (listing(ms)) {
    if (access_unit > 0) list_access_unit(ms, offset);
    ms->record = access_unit_record{};
    ms->record.number = access_unit;
    ms->record.offset = offset;
  }
  size_t markers = 0;
  while (ms->next_request < ms->request_count && ms->requests[ms->next_request].access_unit == access_unit) {
    const marker_request& r = ms->requests[ms->next_request++];
    markers++;
    const marker_bytes marker = make_marker(r.code);
    if (!note_output(ms, queue_transient(&ms->out, marker.bytes, MARKER_SIZE))) break;
    char line[LISTING_LINE_MAX];
    const int n = std::snprintf(line, sizeof line, "marker 0x%02X at access unit %llu, before nalu %llu\n", r.code,
                                static_cast<unsigned long long>(access_unit), static_cast<unsigned long long>(number));
    queue_text_line(ms, line, n);
    for (kept_in_mode& m : ms->modes) apply_switch_code(&m.gate, r.code);
  }
  for (kept_in_mode& m : ms->modes) {
    if (!m.kept) m.cut = true;
    m.kept = gate_writes(m.gate);
  }
  return markers;
}

// The access unit just opened holds the picture whose first slice is slice
// (the second field of a pair when completes_pair): does what naltoggle
// keeps of it decode?
void check_cuts(mark_state* ms, const h264_slice& slice, bool recovery_point, size_t markers, bool completes_pair) {
  if (ms->mode != MODE_MARK || ms->request_count == 0) return;
  const uint64_t access_unit = ms->access_units - 1;
  for (int mode = 0; mode < 2; mode++) {
    kept_in_mode& m = ms->modes[mode];
    if (!m.kept) continue;
    if (m.cut && slice.nal_unit_type != NAL_IDR_SLICE && !recovery_point) {
      warn(ms, WARN_NO_CLEAN_START, access_unit, mode);
    }
    m.cut = false;
    const int pps_id = slice.pps_id;
    const int sps_id = ms->parameters->pps[pps_id].valid ? ms->parameters->pps[pps_id].sps_id : -1;
    if ((ms->pps_sent[pps_id] && !m.pps_kept[pps_id]) || (sps_id >= 0 && ms->sps_sent[sps_id] && !m.sps_kept[sps_id])) {
      warn(ms, WARN_PARAMETERS_DROPPED, access_unit, mode);
    }
  }
  if (markers > 0 && completes_pair) warn(ms, WARN_FIELD_PAIR_SPLIT, access_unit, -1);
}

// ---- the units held after a picture ------------------------------------

bool hold_bytes(mark_state* ms, const uint8_t* data, uint64_t size) {
  if (size > HELD_BYTES_MAX - ms->held_len) {
    fail(ms, FAIL_HELD_FULL);
    return false;
  }
  const auto n = static_cast<size_t>(size);
  void* buffer = ms->held;
  if (!reserve_items(&buffer, &ms->held_bytes_capacity, ms->held_len, n, 1, 4096)) {
    fail(ms, FAIL_NO_MEMORY);
    return false;
  }
  ms->held = static_cast<uint8_t*>(buffer);
  if (data != nullptr) {
    std::memcpy(ms->held + ms->held_len, data, n);
  } else {
    std::memset(ms->held + ms->held_len, 0, n);
  }
  ms->held_len += n;
  ms->held_units[ms->held_count - 1].len += n;
  return true;
}

void hold_unit(mark_state* ms) {
  void* units = ms->held_units;
  if (!reserve_items(&units, &ms->held_capacity, ms->held_count, 1, sizeof(held_unit), 16)) {
    fail(ms, FAIL_NO_MEMORY);
    return;
  }
  ms->held_units = static_cast<held_unit*>(units);
  const int type = unit_type(ms);
  ms->held_units[ms->held_count++] = {ms->pending_zeros, ms->held_len, 0, type, ms->unit_count - 1, ms->unit_offset,
                                      may_begin_access_unit(type), false, -1, -1};
  ms->pending_zeros = 0;
  ms->role = ROLE_HELD;
  hold_bytes(ms, ms->head, ms->head_len);
}

bool held_may_begin_access_unit(const mark_state* ms) {
  for (size_t i = 0; i < ms->held_count; i++) {
    if (ms->held_units[i].may_begin_access_unit) return true;
  }
  return false;
}

// Writes the held units and lets go of them. When begins is not
// NO_ACCESS_UNIT_BEGINS a new access unit begins at held unit `begins`, or
// at the slice that follows them (begins == held_count, unit `number` at
// input offset `offset`): its markers go in front of the zeros before its
// first unit. Returns the markers written.
constexpr size_t NO_ACCESS_UNIT_BEGINS = SIZE_MAX;
size_t release_held(mark_state* ms, size_t begins, uint64_t number, uint64_t offset) {
  size_t markers = 0;
  for (size_t i = 0; i <= ms->held_count; i++) {
    if (i == begins) {
      markers = i < ms->held_count ? open_access_unit(ms, ms->held_units[i].number, ms->held_units[i].offset)
                                   : open_access_unit(ms, number, offset);
    }
    if (i == ms->held_count) break;
    const held_unit& u = ms->held_units[i];
    record_unit(ms, u.type);
    if (u.sps_id >= 0 || u.pps_id >= 0) note_parameter_set(ms, u.sps_id, u.pps_id);
    if (listing(ms)) continue;
    if (u.zeros_before > 0) note_output(ms, queue_bytes(&ms->out, nullptr, u.zeros_before));
    // The held buffer takes the next units held.
    note_output(ms, queue_transient(&ms->out, ms->held + u.at, u.len));
  }
  if (ms->held_count > 0) note_output(ms, queue_unit_end(&ms->out));
  ms->held_count = 0;
  ms->held_len = 0;
  return markers;
}

// Writes the held units as the end of the access unit before them.
void release_into_previous_access_unit(mark_state* ms) { release_held(ms, NO_ACCESS_UNIT_BEGINS, 0, 0); }

// ---- reading headers ---------------------------------------------------

// The unit's RBSP as far as it was kept; returns its length.
size_t unit_rbsp(const mark_state* ms, uint8_t* rbsp) {
  const auto payload_at = static_cast<size_t>(ms->prefix_len) + 1;
  if (ms->head_len <= payload_at) return 0;
  return unescape_rbsp(ms->head + payload_at, ms->head_len - payload_at, rbsp, UNIT_HEAD_MAX);
}

// At the end of a parameter set or SEI: what it says.
void read_unit_headers(mark_state* ms) {
  const int type = unit_type(ms);
  // An SEI is read as far as it was kept, a parameter set only whole.
  const bool whole = ms->head_len == ms->unit_len;
  if ((type != NAL_SPS && type != NAL_PPS && type != NAL_SEI) || (type != NAL_SEI && ms->head_len >= UNIT_HEAD_MAX)) {
    return;
  }
  uint8_t rbsp[UNIT_HEAD_MAX];
  const size_t len = unit_rbsp(ms, rbsp);
  held_unit* held = ms->role == ROLE_HELD && ms->held_count > 0 ? &ms->held_units[ms->held_count - 1] : nullptr;
  int sps_id = -1;
  int pps_id = -1;
  if (type == NAL_SPS) sps_id = read_sps(rbsp, len, ms->parameters);
  if (type == NAL_PPS) pps_id = read_pps(rbsp, len, ms->parameters);
  if (held != nullptr) {
    // Which access unit it is sent in is known when it is let go.
    held->sps_id = sps_id;
    held->pps_id = pps_id;
    uint32_t recovery_frame_cnt = 0;
    held->recovery_point =
        type == NAL_SEI && read_sei_recovery_point(rbsp, len, whole, &recovery_frame_cnt) == SEI_RECOVERY_POINT;
  } else if (sps_id >= 0 || pps_id >= 0) {
    note_parameter_set(ms, sps_id, pps_id);
  }
}

// The slice's header is in: whether it begins a new primary picture, and so
// where the access unit begins; then what is held goes.
void decide_slice(mark_state* ms) {
  const int type = unit_type(ms);
  uint8_t rbsp[UNIT_HEAD_MAX];
  const size_t len = unit_rbsp(ms, rbsp);
  h264_slice slice{};
  const slice_read read = read_slice_header(ms->head[ms->prefix_len], rbsp, len, *ms->parameters, &slice);
  bool new_picture = !ms->have_picture;
  if (read == SLICE_READ) {
    const h264_sps& sps = ms->parameters->sps[ms->parameters->pps[slice.pps_id].sps_id];
    new_picture = slice.redundant_pic_cnt == 0 && (new_picture || begins_new_picture(ms->previous_slice, slice, sps));
  } else {
    // No parameter sets to read it by (a stream cut from another): the
    // short rule.
    ms->fell_back = true;
    if (read == SLICE_BROKEN) slice = h264_slice{};
    new_picture = new_picture || slice.first_mb_in_slice == 0;
  }
  if (!new_picture) {
    release_into_previous_access_unit(ms);
    record_unit(ms, type);
    record_slice(ms, slice);
    return;
  }
  // The access unit begins at the first held unit that may begin one, or at
  // this slice; the first picture's is the first access unit, begun with
  // the stream.
  size_t begins = ms->held_count;
  for (size_t i = 0; i < ms->held_count && begins == ms->held_count; i++) {
    if (ms->held_units[i].may_begin_access_unit) begins = i;
  }
  bool recovery_point = false;
  for (size_t i = begins; i < ms->held_count; i++) recovery_point = recovery_point || ms->held_units[i].recovery_point;
  const size_t markers =
      release_held(ms, ms->have_picture ? begins : NO_ACCESS_UNIT_BEGINS, ms->unit_count - 1, ms->unit_offset);
  // A field of the other parity and the same frame_num after a first field
  // completes the pair.
  const bool completes_pair = ms->previous_was_first_field && slice.field_pic &&
                              slice.bottom_field != ms->previous_slice.bottom_field &&
                              slice.frame_num == ms->previous_slice.frame_num;
  check_cuts(ms, slice, recovery_point, ms->have_picture ? markers : 0, completes_pair);
  ms->previous_was_first_field = slice.field_pic && !completes_pair;
  ms->have_picture = true;
  ms->previous_slice = slice;
  record_unit(ms, type);
  if (listing(ms)) {
    ms->record.has_picture = true;
    ms->record.first_slice = slice;
    if (read == SLICE_READ) {
      ms->record.poc_known =
          decode_poc(&ms->poc, slice, ms->parameters->sps[ms->parameters->pps[slice.pps_id].sps_id], &ms->record.poc);
    }
    record_slice(ms, slice);
  }
}

// Writes the unit's bytes kept so far, after the zeros in front of it.
void stream_unit(mark_state* ms) {
  ms->role = ROLE_STREAMED;
  if (listing(ms)) {
    ms->pending_zeros = 0;
    return;
  }
  queue_zeros(ms);
  note_output(ms, queue_transient(&ms->out, ms->head, ms->head_len));
}

// The unit's first bytes are in (or all of it, when it is shorter): what
// becomes of it.
void decide_role(mark_state* ms) {
  const int type = unit_type(ms);
  // An H.265 stream opens with a VPS, whose two-byte header reads 40 01 (a
  // type that H.264 leaves unspecified), mostly right after a delimiter or
  // among the first parameter sets.
  if (ms->unit_count <= 3 && ms->head_len >= static_cast<size_t>(ms->prefix_len) + 2 &&
      ms->head[ms->prefix_len] == 0x40 && ms->head[ms->prefix_len + 1] == 0x01) {
    fail(ms, FAIL_OTHER_CODEC);
    ms->role = ROLE_REMOVED;
    return;
  }
  if (ms->mode == MODE_STRIP) {
    if (ms->head_len >= 5 && may_be_switch_marker(ms->head, static_cast<int>(ms->head_len))) {
      ms->role = ROLE_REMOVED;
      queue_zeros(ms);
    } else {
      stream_unit(ms);
    }
    return;
  }
  // Access unit 0 begins with the stream, its markers before the leading
  // zeros.
  if (ms->unit_count == 1) open_access_unit(ms, 0, ms->unit_offset);
  if (is_slice(type)) {
    ms->role = ROLE_SLICE;
    return;
  }
  if (ms->have_picture) {
    const bool of_the_picture_before = never_begins_picture(type) ||
                                       (follows_picture_before(type) && !held_may_begin_access_unit(ms));
    if (!of_the_picture_before) {
      hold_unit(ms);
      return;
    }
    // It belongs to the access unit of the picture before, and so does all
    // that is held in front of it.
    release_into_previous_access_unit(ms);
  }
  record_unit(ms, type);
  stream_unit(ms);
}

void settle_unit(mark_state* ms) {
  if (ms->role == ROLE_UNDECIDED) decide_role(ms);
  if (ms->role == ROLE_SLICE) {
    decide_slice(ms);
    stream_unit(ms);
  }
}

// ---- the scanner's calls --------------------------------------------

void on_leading_zeros(void* ctx, uint64_t count) {
  auto* ms = static_cast<mark_state*>(ctx);
  ms->pending_zeros += count;
  ms->input_offset += count;
}

void on_begin_unit(void* ctx, int prefix_len) {
  auto* ms = static_cast<mark_state*>(ctx);
  ms->unit_count++;
  ms->head_len = 0;
  ms->prefix_len = prefix_len;
  ms->role = ROLE_UNDECIDED;
  ms->unit_len = 0;
  ms->unit_offset = ms->input_offset;
}

void keep_head(mark_state* ms, const uint8_t* data, size_t n) {
  if (data != nullptr) {
    std::memcpy(ms->head + ms->head_len, data, n);
  } else {
    std::memset(ms->head + ms->head_len, 0, n);
  }
  ms->head_len += n;
}

void on_unit_bytes(void* ctx, const uint8_t* data, uint64_t size) {
  auto* ms = static_cast<mark_state*>(ctx);
  ms->unit_len += size;
  ms->input_offset += size;
  while (size > 0 && !stops_at_once(ms->failure.kind)) {
    // The role is decided on the prefix and two header bytes; a slice's on
    // its header, as much of it as SLICE_HEAD_MAX holds.
    const bool gathering = ms->role == ROLE_UNDECIDED || ms->role == ROLE_SLICE;
    if (gathering) {
      const size_t limit = ms->role == ROLE_UNDECIDED ? static_cast<size_t>(ms->prefix_len) + 2 : SLICE_HEAD_MAX;
      const auto n = static_cast<size_t>(std::min<uint64_t>(size, limit - ms->head_len));
      keep_head(ms, data, n);
      if (data != nullptr) data += n;
      size -= n;
      if (ms->head_len < limit) return;
      if (ms->role == ROLE_UNDECIDED) {
        decide_role(ms);
      } else {
        decide_slice(ms);
        stream_unit(ms);
      }
      continue;
    }
    // Kept for the parameter sets and SEI, read at the unit's end.
    const int type = unit_type(ms);
    if ((type == NAL_SPS || type == NAL_PPS || type == NAL_SEI) && ms->head_len < UNIT_HEAD_MAX) {
      keep_head(ms, data, static_cast<size_t>(std::min<uint64_t>(size, UNIT_HEAD_MAX - ms->head_len)));
    }
    if (ms->role == ROLE_STREAMED && !listing(ms)) {
      note_output(ms, queue_bytes(&ms->out, data, size));
    } else if (ms->role == ROLE_HELD) {
      hold_bytes(ms, data, size);
    }
    return;
  }
}

// The payload is complete once its trailing zeros begin, so a unit shorter
// than its deciding bytes is decided here, before its own zeros are set
// pending behind it.
void on_trailing_zeros(void* ctx, const uint8_t*, uint64_t size) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (!stops_at_once(ms->failure.kind)) settle_unit(ms);
  ms->pending_zeros += size;
  ms->input_offset += size;
}

long long on_end_unit(void* ctx, bool) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (stops_at_once(ms->failure.kind)) return UNIT_IO_FAILURE;
  settle_unit(ms);
  if (ms->mode != MODE_STRIP) read_unit_headers(ms);
    // A whole unit ends here (its trailing zeros, still pending, may go): a
  // failed output can be cut back to this point.
  if (!listing(ms)) note_output(ms, queue_unit_end(&ms->out));
  if (ms->role == ROLE_REMOVED) {
    char line[LISTING_LINE_MAX];
    const int n = std::snprintf(line, sizeof line, "removed nalu %llu, %llu bytes\n",
                                static_cast<unsigned long long>(ms->unit_count - 1),
                                static_cast<unsigned long long>(ms->unit_len));
    queue_text_line(ms, line, n);
  }
  return ms->failure.kind == FAIL_NONE ? 1 : UNIT_IO_FAILURE;
}

void on_final_zeros(void* ctx, uint64_t count) {
  auto* ms = static_cast<mark_state*>(ctx);
  ms->input_offset += count;
  if (stops_at_once(ms->failure.kind)) return;
  // The units held after the last picture belong to it.
  if (ms->mode != MODE_STRIP) release_into_previous_access_unit(ms);
  ms->pending_zeros += count;
  queue_zeros(ms);
}

bool on_before_refill(void* ctx) {
  auto* ms = static_cast<mark_state*>(ctx);
  if (stops_at_once(ms->failure.kind)) return false;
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

bool mark_init(mark_state* ms, byte_source input, byte_sink output, byte_sink listing_sink, mark_mode mode,
               const marker_request* requests, size_t request_count) {
  queue_init(&ms->out, output, listing_sink);
  ms->failure = {FAIL_NONE, 0};
  ms->mode = mode;
  ms->requests = requests;
  ms->request_count = request_count;
  ms->next_request = 0;
  ms->unit_count = 0;
  ms->access_units = 0;
  ms->input_offset = 0;
  ms->pending_zeros = 0;
  ms->head_len = 0;
  ms->prefix_len = 0;
  ms->unit_len = 0;
  ms->unit_offset = 0;
  ms->role = ROLE_STREAMED;
  ms->held_units = nullptr;
  ms->held_count = 0;
  ms->held_capacity = 0;
  ms->held = nullptr;
  ms->held_len = 0;
  ms->held_bytes_capacity = 0;
  ms->parameters = static_cast<h264_parameter_sets*>(std::calloc(1, sizeof(h264_parameter_sets)));
  ms->have_picture = false;
  ms->previous_slice = h264_slice{};
  ms->fell_back = false;
  ms->poc = start_poc();
  for (int m = 0; m < 2; m++) {
    kept_in_mode& kept = ms->modes[m];
    kept.gate = gate_state{SEL_PASS, m};
    kept.kept = true;
    kept.cut = false;
    std::fill(std::begin(kept.sps_kept), std::end(kept.sps_kept), false);
    std::fill(std::begin(kept.pps_kept), std::end(kept.pps_kept), false);
  }
  std::fill(std::begin(ms->sps_sent), std::end(ms->sps_sent), false);
  std::fill(std::begin(ms->pps_sent), std::end(ms->pps_sent), false);
  ms->previous_was_first_field = false;
  std::fill(std::begin(ms->warnings), std::end(ms->warnings), cut_warning_record{false, 0, 0});
  ms->record = access_unit_record{};
  ms->frames = ms->top_fields = ms->bottom_fields = ms->idr_pictures = 0;
  const unit_consumer consumer{ms, on_leading_zeros, on_begin_unit, on_unit_bytes, on_trailing_zeros, on_end_unit,
                               on_final_zeros, on_before_refill, on_output_position};
  const bool scanner = scanner_init(&ms->scan, input, consumer, &ms->failure);
  return scanner && ms->parameters != nullptr;
}

void mark_release(mark_state* ms) {
  scanner_release(&ms->scan);
  std::free(ms->parameters);
  ms->parameters = nullptr;
  std::free(ms->held_units);
  ms->held_units = nullptr;
  std::free(ms->held);
  ms->held = nullptr;
}

bool mark_stream(mark_state* ms) {
  if (listing(ms)) note_output(ms, queue_line(&ms->out, LIST_HEADER, std::strlen(LIST_HEADER)));
  while (scan_unit(&ms->scan) > 0) {
  }
  if (ms->failure.kind == FAIL_NONE && ms->mode != MODE_STRIP) {
    // What is held after the last picture belongs to it: a delimiter or an
    // SEI at the very end is no access unit of its own.
    release_into_previous_access_unit(ms);
    queue_zeros(ms);
    if (listing(ms) && ms->access_units > 0) list_access_unit(ms, ms->input_offset);
  }
  if (!stops_at_once(ms->failure.kind)) note_output(ms, queue_flush(&ms->out));
  return ms->failure.kind == FAIL_NONE;
}

}  // namespace nalmark
