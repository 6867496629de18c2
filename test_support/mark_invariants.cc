#include "mark_invariants.h"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "codec_guess.h"
#include "h264_units.h"
#include "h265_units.h"
#include "mark_args.h"
#include "marker.h"
#include "stream_model.h"
#include "test_bytes.h"

namespace nalmark {

using namespace annexb;

namespace {

__attribute__((format(printf, 1, 2))) std::string say(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

#define REQUIRE(condition, ...)                \
  do {                                         \
    if (!(condition)) return say(__VA_ARGS__); \
  } while (0)

#define CHECKED(call)                     \
  do {                                    \
    const std::string broken_ = (call);   \
    if (!broken_.empty()) return broken_; \
  } while (0)

using ull = unsigned long long;

// ---- the core over bytes in memory -------------------------------------

enum output_fault { FAILS_NEVER, FAILS_AFTER_BYTES, FAILS_AFTER_WRITES };

// An output that takes `limit` bytes or writes and fails after them: of
// the write that goes past the bytes, the part that fits is kept.
struct failing_output {
  output_fault fault;
  uint64_t limit;
  bytes written;
  std::vector<size_t> writes;  // the size of each write that succeeded
};

int write_failing(void* ctx, const iovec* iov, int count) {
  auto* out = static_cast<failing_output*>(ctx);
  if (out->fault == FAILS_AFTER_WRITES && out->writes.size() >= out->limit) return -ENOSPC;
  size_t total = 0;
  for (int v = 0; v < count; v++) total += iov[v].iov_len;
  const size_t room =
      out->fault == FAILS_AFTER_BYTES ? std::min<uint64_t>(total, out->limit - out->written.size()) : total;
  size_t left = room;
  for (int v = 0; v < count && left > 0; v++) {
    const size_t n = std::min(left, iov[v].iov_len);
    const auto* p = static_cast<const uint8_t*>(iov[v].iov_base);
    out->written.insert(out->written.end(), p, p + n);
    left -= n;
  }
  if (room < total) return -ENOSPC;
  out->writes.push_back(total);
  return 0;
}

struct core_run {
  bytes output;
  std::string listing;
  stream_failure failure;
  uint64_t access_units;
  size_t placed;  // requests whose marker was written
  uint64_t reported_end;
  std::vector<size_t> writes;
  std::string broken_warning;  // a cut warning that names what the stream does not hold, or is not in order
};

// A cut warning names access units of the stream, and counts what it
// holds for from its first: its reference or field before it, its
// recovery frame after it, the start to take instead before it; the
// warnings come in stream order.
std::string check_cut_warnings(const cut_watch& cuts, uint64_t access_units) {
  for (size_t k = 0; k < cuts.warning_count; k++) {
    const cut_warning& w = cuts.warnings[k];
    REQUIRE(w.kind < CUT_WARNING_KINDS && w.mode >= -1 && w.mode <= 1, "cut warning %zu: kind %d, mode %d", k,
            static_cast<int>(w.kind), w.mode);
    REQUIRE(w.access_unit < access_units && w.last < access_units && w.last >= w.access_unit && w.count >= 1 &&
                w.count <= w.last - w.access_unit + 1,
            "cut warning %zu (kind %d): access unit %llu, %llu up to %llu, of %llu", k, static_cast<int>(w.kind),
            static_cast<ull>(w.access_unit), static_cast<ull>(w.count), static_cast<ull>(w.last),
            static_cast<ull>(access_units));
    const bool names_before = w.kind == WARN_REFERENCE_LOST || w.kind == WARN_FIELD_PAIR_SPLIT;
    REQUIRE(!names_before || w.other < access_units, "cut warning %zu (kind %d) names access unit %llu", k,
            static_cast<int>(w.kind), static_cast<ull>(w.other));
    for (uint64_t p = 0; w.kind == WARN_FIELD_PAIR_SPLIT && p + 1 < std::min<uint64_t>(w.count, FIELD_PAIRS_NAMED); p++) {
      REQUIRE(w.more_pairs[p][0] < access_units && w.more_pairs[p][1] < access_units &&
                  w.more_pairs[p][0] != w.more_pairs[p][1],
              "cut warning %zu names the pair %llu and %llu", k, static_cast<ull>(w.more_pairs[p][0]),
              static_cast<ull>(w.more_pairs[p][1]));
    }
    REQUIRE(w.kind != WARN_REFERENCE_LOST || w.other < w.access_unit, "cut warning %zu: %llu refers to %llu", k,
            static_cast<ull>(w.access_unit), static_cast<ull>(w.other));
    REQUIRE(w.kind != WARN_RECOVERY_INCOMPLETE || !w.recovered || (w.other >= w.access_unit && w.other < access_units),
            "cut warning %zu: recovery at %llu until %llu", k, static_cast<ull>(w.access_unit),
            static_cast<ull>(w.other));
    // The pictures a lost reference warning names to drop are its own.
    for (uint64_t p = 0; w.kind == WARN_REFERENCE_LOST && p < std::min<uint64_t>(w.count, LOST_PICTURES_NAMED); p++) {
      REQUIRE(w.lost_named[p] >= w.access_unit && w.lost_named[p] <= w.last && (p == 0 || w.lost_named[p] > w.lost_named[p - 1]),
              "cut warning %zu names %llu to drop, of %llu to %llu", k, static_cast<ull>(w.lost_named[p]),
              static_cast<ull>(w.access_unit), static_cast<ull>(w.last));
    }
    // The runs of dropped access units it names to keep as well are apart
    // and in order, in the stream; the IDR or BLA picture to drop up to
    // follows its last.
    const dropped_runs& dropped = w.dropped;
    for (uint64_t p = 0; p < std::min<uint64_t>(dropped.count, DROPPED_RUNS_KEPT); p++) {
      const dropped_run& run = dropped.runs[p];
      REQUIRE(run.first <= run.last && run.last < access_units && dropped.end > run.last &&
                  (p == 0 || run.first > dropped.runs[p - 1].last + 1),
              "cut warning %zu names the run %llu to %llu to keep", k, static_cast<ull>(run.first),
              static_cast<ull>(run.last));
    }
    REQUIRE(!w.fresh_follows || (w.kind == WARN_REFERENCE_LOST && w.fresh_after == w.last + 1 &&
                                 w.fresh_after < access_units),
            "cut warning %zu: drop %llu to %llu up to %llu", k, static_cast<ull>(w.access_unit),
            static_cast<ull>(w.last), static_cast<ull>(w.fresh_after));
    // The start to take instead comes before what does not come out.
    REQUIRE(!w.fix_known || w.fix_at <= w.access_unit, "cut warning %zu: start at %llu for %llu", k,
            static_cast<ull>(w.fix_at), static_cast<ull>(w.access_unit));
    REQUIRE(k == 0 || cuts.warnings[k - 1].access_unit <= w.access_unit, "cut warning %zu out of order", k);
  }
  REQUIRE(cuts.warning_count <= 2 * CUT_WARNINGS_KEPT, "%zu cut warnings", cuts.warning_count);
  return "";
}

// reads empty: one read for the whole input.
// ranges: keep's, of access units, or of what counted counts.
// own_reads: keep frames: and time:'s scout reads the input on its own, as
// it does a regular file, in one read each time.
core_run run_core(const bytes& input, mark_mode mode, const std::vector<marker_request>& requests,
                  const std::vector<size_t>& reads, output_fault fault = FAILS_NEVER, uint64_t limit = 0,
                  const std::vector<keep_range>* ranges = nullptr, keep_count counted = KEEP_ACCESS_UNITS,
                  bool own_reads = false) {
  core_run r{};
  failing_output out{fault, limit, {}, {}};
  memory_source src{&input, 0, INPUT_BLOCK_SIZE, reads, 0};
  memory_source scout_src{&input, 0, INPUT_BLOCK_SIZE, {}, 0};
  const byte_source scout_input{read_memory, &scout_src};
  mark_state ms;
  if (mark_init(&ms, byte_source{read_memory, &src}, byte_sink{write_failing, &out},
                byte_sink{append_memory<std::string>, &r.listing}, mode, requests.data(), requests.size()) &&
      (ranges == nullptr ||
       (counted == KEEP_ACCESS_UNITS
            ? mark_keep(&ms, ranges->data(), ranges->size())
            : mark_keep_pictures(&ms, ranges->data(), ranges->size(), counted, {}, nullptr, nullptr,
                                 own_reads ? &scout_input : nullptr)))) {
    mark_stream(&ms);
    r.failure = ms.failure.kind;
    if (r.failure == FAIL_NONE) r.broken_warning = check_cut_warnings(ms.cuts, ms.access_units);
  } else {
    r.failure = FAIL_NO_MEMORY;
  }
  r.access_units = ms.access_units;
  r.placed = ms.next_request;
  r.reported_end = ms.out.reported_end;
  mark_release(&ms);
  r.output = std::move(out.written);
  r.writes = std::move(out.writes);
  return r;
}

// The requests the texts stand for; *texts must outlive them.
std::vector<marker_request> requests_of(std::vector<std::string>* texts) {
  std::vector<char*> args;
  for (std::string& t : *texts) args.push_back(t.data());
  std::vector<marker_request> requests;
  const char* bad = nullptr;
  const char* why = nullptr;
  if (!parse_marker_requests(args.data(), static_cast<int>(args.size()), &requests, &bad, &why)) requests.clear();
  return requests;
}

// ---- what the bytes say, read apart from the core ------------------------

// A unit as the start code rules place it: every 00 00 01 begins one, with
// the zero before it when there is one (a 4-byte prefix); its payload ends
// at its last non-zero byte.
struct unit_span {
  size_t start;
  size_t three;  // the 00 00 01
  size_t end;
};

// The end of the last non-zero byte of s[from, to), or from.
size_t end_of_non_zero(const bytes& s, size_t from, size_t to) {
  const auto last = std::find_if(s.rbegin() + static_cast<long>(s.size() - to),
                                 s.rbegin() + static_cast<long>(s.size() - from), [](uint8_t b) { return b != 0; });
  return s.size() - static_cast<size_t>(last - s.rbegin());
}

std::vector<unit_span> units_of(const bytes& s) {
  std::vector<unit_span> units;
  // Each 0x01 that two zeros precede; memchr, for the long zero runs.
  for (const uint8_t* p = s.data();
       (p = static_cast<const uint8_t*>(std::memchr(p, 1, static_cast<size_t>(s.data() + s.size() - p)))) != nullptr;
       p++) {
    const auto one = static_cast<size_t>(p - s.data());
    if (one < 2 || s[one - 1] != 0 || s[one - 2] != 0) continue;
    const size_t three = one - 2;
    units.push_back({three > 0 && s[three - 1] == 0 ? three - 1 : three, three, 0});
  }
  for (size_t k = 0; k < units.size(); k++) {
    units[k].end = end_of_non_zero(s, units[k].three, k + 1 < units.size() ? units[k + 1].start : s.size());
  }
  return units;
}

// Behind a 3-byte prefix, header byte 0x26 and 0x1C or 0x1D after it.
bool marker_shaped(const bytes& s, const unit_span& u) {
  const size_t h = u.three + 3;
  return u.start == u.three && h + 1 < s.size() && s[h] == MARKER_HEADER_BYTE && (s[h + 1] == 0x1C || s[h + 1] == 0x1D);
}

// What strip makes of a stream: each marker-shaped unit's prefix and
// payload taken out, the zeros around it left, and a line for it.
struct stripped {
  bytes output;
  std::string listing;
};

stripped strip_by_units(const bytes& s) {
  stripped out;
  const std::vector<unit_span> units = units_of(s);
  size_t from = 0;
  for (size_t k = 0; k < units.size(); k++) {
    if (!marker_shaped(s, units[k])) continue;
    out.output.insert(out.output.end(), s.begin() + static_cast<long>(from),
                      s.begin() + static_cast<long>(units[k].start));
    out.listing += say("removed nalu %zu, %zu bytes\n", k, units[k].end - units[k].start);
    from = units[k].end;
  }
  out.output.insert(out.output.end(), s.begin() + static_cast<long>(from), s.end());
  return out;
}

// Why nalmark refuses the input, or FAIL_NONE: nothing but zeros, or no
// start code first.
stream_failure refusal_of(const bytes& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == 0) i++;
  if (i == s.size()) return FAIL_CANT_READ_START_CODE;
  if (s[i] != 1 || i < 2) return FAIL_NO_START_CODE;
  return FAIL_NONE;
}

// Lines of the text that begin with `start`.
size_t count_lines(const std::string& text, const char* start) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, std::strlen(start), start) == 0) n++;
    const size_t newline = text.find('\n', at);
    if (newline == std::string::npos) break;
    at = newline + 1;
  }
  return n;
}

struct listed_access_unit {
  uint64_t offset;
  uint64_t size;
};

std::string read_listing(const std::string& text, std::vector<listed_access_unit>* listed) {
  // Either codec's header.
  const char* const head = text.compare(0, std::strlen(LIST_HEADER_H265), LIST_HEADER_H265) == 0 ? LIST_HEADER_H265
                                                                                                  : LIST_HEADER_H264;
  // The pictures shown, by place: each place is one picture's (the two
  // lines of a field pair share it, one after the other), the places run
  // from 0 with none left out, and the times rise with them.
  std::vector<std::string> time_at;  // by place; "" for none yet
  std::string previous_display;
  const size_t header = std::strlen(head);
  REQUIRE(text.compare(0, header, head) == 0, "listing: no header line first");
  for (size_t at = header; at < text.size();) {
    const size_t newline = text.find('\n', at);
    REQUIRE(newline != std::string::npos, "listing: its last line has no newline");
    const std::string line = text.substr(at, newline - at);
    ull number = 0;
    ull offset = 0;
    ull size = 0;
    // As many columns as the header names.
    const auto columns = std::count(head, head + header, '\t');
    REQUIRE(std::count(line.begin(), line.end(), '\t') == columns &&
                std::sscanf(line.c_str(), "%llu\t%llu\t%llu\t", &number, &offset, &size) == 3,
            "listing: line '%s' is not as many columns as the header, led by three numbers", line.c_str());
    REQUIRE(number == listed->size(), "listing: line %zu numbers its access unit %llu", listed->size(), number);
    std::vector<std::string> column;
    for (size_t from = 0, tab; from <= line.size(); from = tab + 1) {
      tab = std::min(line.find('\t', from), line.size());
      column.push_back(line.substr(from, tab - from));
    }
    const std::string& display = column[6];
    const std::string& time = column[7];
    if (display != "-" && display != previous_display) {
      const auto place = static_cast<size_t>(std::stoull(display));
      REQUIRE(place < 1u << 20, "listing: access unit %llu has display %s", number, display.c_str());
      if (time_at.size() <= place) time_at.resize(place + 1);
      REQUIRE(time_at[place].empty(), "listing: display %s twice, at access unit %llu", display.c_str(), number);
      time_at[place] = time;
    }
    REQUIRE(display != "-" || time == "-", "listing: access unit %llu has a time and no display", number);
    previous_display = display;
    listed->push_back({offset, size});
    at = newline + 1;
  }
  bool times_known = true;
  double last_time = 0;
  for (size_t place = 0; place < time_at.size(); place++) {
    REQUIRE(!time_at[place].empty(), "listing: no picture shown at display %zu, of %zu", place, time_at.size());
    // Once a time is not known, none after it is.
    if (time_at[place] == "-") {
      times_known = false;
      continue;
    }
    REQUIRE(times_known, "listing: a time at display %zu after one not known", place);
    const double t = std::stod(time_at[place]);
    REQUIRE(t >= last_time && (place > 0 || t == 0), "listing: time %s at display %zu", time_at[place].c_str(), place);
    last_time = t;
  }
  return "";
}

// ---- the case ------------------------------------------------------------

struct mark_case {
  bytes input;
  std::vector<size_t> reads;
  output_fault fault;
  uint16_t limit_seed;
  uint8_t cut_first;
  uint8_t cut_length;
  // kind, access unit, argument of each request used
  std::vector<std::array<uint8_t, 3>> request_bytes;
};

mark_case read_case(const uint8_t* data, size_t size) {
  mark_case c;
  c.reads = {1 + data[0] % 64u, 1 + data[1] % 7u, 1 + data[2] % 300u};
  const uint8_t flags = data[3];
  c.fault = (flags & 3) == 2 ? FAILS_AFTER_WRITES : (flags & 3) == 0 ? FAILS_NEVER : FAILS_AFTER_BYTES;
  if ((flags & MARK_CASE_PADDED) == MARK_CASE_PADDED) {
    for (int d = 0; d < CODEC_GUESS_UNITS; d++) c.input.insert(c.input.end(), {0, 0, 0, 1, 0x09, 0x10});
    c.input.resize(INPUT_BLOCK_SIZE - 1 - 16u * (flags >> 5), 0);
  }
  c.limit_seed = static_cast<uint16_t>(data[4] | data[5] << 8);
  c.cut_first = data[6];
  c.cut_length = data[7];
  for (int r = 0; r < data[8] % 4; r++)
    c.request_bytes.push_back({data[9 + 3 * r], data[10 + 3 * r], data[11 + 3 * r]});
  c.input.insert(c.input.end(), data + MARK_CASE_HEADER, data + size);
  return c;
}

std::vector<std::string> request_texts(const mark_case& c, uint64_t access_units) {
  std::vector<std::string> texts;
  for (const auto& [kind, unit, arg] : c.request_bytes) {
    const uint64_t au = unit % (access_units + 2);
    static const char* const WORDS[] = {"on", "off", "latch"};
    if (kind % 5 < 3) {
      texts.push_back(say("%llu:%s", static_cast<ull>(au), WORDS[kind % 5]));
    } else if (kind % 5 == 3) {
      texts.push_back(say("%llu:0x%02X", static_cast<ull>(au), arg));
    } else {
      texts.push_back(say("%llu-%llu:off", static_cast<ull>(au), static_cast<ull>(au + arg % 4)));
    }
  }
  return texts;
}

// What the stream is, as the listing and the start code rules tell it.
struct stream_layout {
  std::vector<unit_span> units;
  bool clean;  // no marker-shaped unit
  // Per access unit: its first unit, and where a marker before it goes.
  std::vector<size_t> first_unit;
  std::vector<size_t> marker_at;
};

// The listing: a line per access unit, at the offsets of units in
// increasing order, access unit 0 at the first unit's prefix (leading zeros
// before it are in no access unit), each as long as the stretch to the
// next or to the end of the input.
std::string check_listing(const bytes& input, const core_run& list, stream_layout* layout) {
  std::vector<listed_access_unit> listed;
  CHECKED(read_listing(list.listing, &listed));
  REQUIRE(!listed.empty() && listed.size() == list.access_units, "listing: %zu lines for %llu access units",
          listed.size(), static_cast<ull>(list.access_units));
  const std::vector<unit_span>& units = layout->units;
  REQUIRE(listed[0].offset == units[0].start, "listing: access unit 0 at %llu, the first prefix at %zu",
          static_cast<ull>(listed[0].offset), units[0].start);
  size_t u = 0;
  for (size_t k = 0; k < listed.size(); k++) {
    const uint64_t next = k + 1 < listed.size() ? listed[k + 1].offset : input.size();
    REQUIRE(listed[k].offset < next && listed[k].size == next - listed[k].offset,
            "listing: access unit %zu at %llu, %llu bytes, the next at %llu", k, static_cast<ull>(listed[k].offset),
            static_cast<ull>(listed[k].size), static_cast<ull>(next));
    while (u < units.size() && units[u].start < listed[k].offset) u++;
    REQUIRE(u < units.size() && units[u].start == listed[k].offset, "listing: access unit %zu at %llu, no unit start",
            k, static_cast<ull>(listed[k].offset));
    layout->first_unit.push_back(u);
    layout->marker_at.push_back(k == 0 ? 0 : units[u - 1].end);
  }
  return "";
}

// The input with the marker of each placed request, in order, where its
// access unit begins.
bytes marked_as_listed(const bytes& input, const std::vector<marker_request>& requests, size_t placed,
                       const stream_layout& layout) {
  bytes out;
  size_t from = 0;
  for (size_t r = 0; r < placed; r++) {
    const size_t at = layout.marker_at[requests[r].access_unit];
    out.insert(out.end(), input.begin() + static_cast<long>(from), input.begin() + static_cast<long>(at));
    const marker_bytes m = make_marker(requests[r].code);
    out.insert(out.end(), m.bytes, m.bytes + MARKER_SIZE);
    from = at;
  }
  out.insert(out.end(), input.begin() + static_cast<long>(from), input.end());
  return out;
}

std::string marker_lines(const std::vector<marker_request>& requests, size_t placed, const stream_layout& layout) {
  std::string lines;
  for (size_t r = 0; r < placed; r++) {
    const uint64_t au = requests[r].access_unit;
    lines += say("marker 0x%02X at access unit %llu, before nalu %zu\n", requests[r].code, static_cast<ull>(au),
                 layout.first_unit[au]);
  }
  return lines;
}

// Every mode gives what one read for the whole input gives.
std::string check_same_in_short_reads(const char* what, const core_run& whole, const core_run& pieces) {
  REQUIRE(pieces.output == whole.output && pieces.listing == whole.listing && pieces.failure == whole.failure &&
              pieces.access_units == whole.access_units && pieces.placed == whole.placed,
          "%s: short reads give %zu bytes, %zu listing bytes, failure %d, %llu access units; one read %zu, %zu, %d, "
          "%llu",
          what, pieces.output.size(), pieces.listing.size(), static_cast<int>(pieces.failure),
          static_cast<ull>(pieces.access_units), whole.output.size(), whole.listing.size(),
          static_cast<int>(whole.failure), static_cast<ull>(whole.access_units));
  return "";
}

// An output that fails: what reached it is the whole run's output up to
// the failure, the run stops with FAIL_WRITE, the queue's reported end lies
// within what was written and right after the last byte of a unit (or at
// 0), and the listing is the whole run's up to a line end. Marking prints
// the line of each marker that lies before the reported end, and of no
// other.
std::string check_failed_output(const char* what, const bytes& input, mark_mode mode,
                                const std::vector<marker_request>& requests, const mark_case& c, const core_run& whole,
                                const std::vector<size_t>& marker_ends, const std::vector<keep_range>* ranges = nullptr,
                                keep_count counted = KEEP_ACCESS_UNITS) {
  uint64_t limit = 0;
  size_t reach = 0;
  bool fails = false;
  if (c.fault == FAILS_AFTER_BYTES) {
    limit = c.limit_seed * (whole.output.size() + 1) >> 16;
    reach = static_cast<size_t>(limit);
    fails = whole.output.size() > limit;
  } else {
    limit = c.limit_seed * (whole.writes.size() + 1) >> 16;
    for (size_t w = 0; w < limit; w++) reach += whole.writes[w];
    fails = whole.writes.size() > limit;
  }
  const core_run cut = run_core(input, mode, requests, c.reads, c.fault, limit, ranges, counted);
  REQUIRE(cut.failure == (fails ? FAIL_WRITE : FAIL_NONE), "%s, output failing after %llu %s: failure %d", what,
          static_cast<ull>(limit), c.fault == FAILS_AFTER_BYTES ? "bytes" : "writes", static_cast<int>(cut.failure));
  REQUIRE(cut.output.size() == reach && std::equal(cut.output.begin(), cut.output.end(), whole.output.begin()),
          "%s, output failing after %llu %s: %zu bytes written, not the first %zu of the whole output", what,
          static_cast<ull>(limit), c.fault == FAILS_AFTER_BYTES ? "bytes" : "writes", cut.output.size(), reach);
  if (!fails) {
    REQUIRE(cut.listing == whole.listing, "%s: the listing differs though the output took all", what);
    return "";
  }
  const uint64_t end = cut.reported_end;
  REQUIRE(end <= cut.output.size(), "%s: reported end %llu past the %zu bytes written", what, static_cast<ull>(end),
          cut.output.size());
  const std::vector<unit_span> units = units_of(whole.output);
  REQUIRE(end == 0 || std::any_of(units.begin(), units.end(), [&](const unit_span& u) { return u.end == end; }),
          "%s: reported end %llu is at no unit's end", what, static_cast<ull>(end));
  REQUIRE(whole.listing.compare(0, cut.listing.size(), cut.listing) == 0 &&
              (cut.listing.empty() || cut.listing.back() == '\n'),
          "%s: the listing after a failed output is no run of whole lines of the full one", what);
  if (mode == MODE_MARK) {
    const auto reported =
        static_cast<size_t>(std::count_if(marker_ends.begin(), marker_ends.end(), [&](size_t e) { return e <= end; }));
    REQUIRE(count_lines(cut.listing, "marker ") == reported, "%s: %zu marker lines for %zu markers before %llu", what,
            count_lines(cut.listing, "marker "), reported, static_cast<ull>(end));
  }
  return "";
}

const char* const MODE_NAMES[] = {"mark", "strip", "list"};  // by mark_mode

// A refused input: the same refusal in every mode and every way of reading
// it, with no output, no listing and no access unit.
std::string check_refused(const mark_case& c, stream_failure refusal, const std::vector<marker_request>& requests) {
  for (mark_mode mode : {MODE_LIST, MODE_MARK, MODE_STRIP}) {
    for (const std::vector<size_t>& reads : {std::vector<size_t>{}, c.reads}) {
      const core_run r = run_core(c.input, mode, requests, reads);
      REQUIRE(r.failure == refusal && r.output.empty() && r.listing.empty() && r.access_units == 0,
              "refused input (failure %d), %s: failure %d, %zu bytes out, %zu listing bytes, %llu access units",
              static_cast<int>(refusal), MODE_NAMES[mode], static_cast<int>(r.failure), r.output.size(),
              r.listing.size(), static_cast<ull>(r.access_units));
    }
  }
  return "";
}

// The first layer 0 slice segment of the access unit whose units are
// units[from, to), an H.265 one; to when there is none. A unit with
// forbidden_zero_bit set or nuh_temporal_id_plus1 0 is none, whatever its
// type.
size_t first_h265_segment(const bytes& input, const std::vector<unit_span>& units, size_t from, size_t to) {
  for (size_t u = from; u < to; u++) {
    const size_t header = units[u].three + 3;
    if (header + 1 >= units[u].end) continue;
    const bool valid = (input[header] & 0x80) == 0 && (input[header + 1] & 7) != 0;
    const int type = input[header] >> 1 & 63;
    const int layer = (input[header] & 1) << 5 | input[header + 1] >> 3;
    if (valid && type < 32 && layer == 0) return u;
  }
  return to;
}

// keep A-B writes the bytes of access units A to B as the listing gives
// them, each with the parameter set copies said to go with it (a copy is
// the unit of the input its line names, prefix to last non-zero byte): in
// front of it in H.264, or after its delimiter when one begins it (and
// said so), in front of its first slice segment in H.265. The same in
// short reads.
std::string check_keep(const mark_case& c, const stream_layout& layout, uint64_t a, uint64_t b) {
  const bytes& input = c.input;
  const uint64_t access_units = layout.first_unit.size();
  if (a >= access_units) return "";
  const std::vector<keep_range> ranges = {{a, b, "A-B"}};
  const bool h265 = guess_stream_codec(input.data(), std::min(input.size(), INPUT_BLOCK_SIZE)) == CODEC_H265;
  const core_run kept = run_core(input, MODE_KEEP, {}, {}, FAILS_NEVER, 0, &ranges);
  REQUIRE(kept.failure == FAIL_NONE, "keep %llu-%llu: failure %d", static_cast<ull>(a), static_cast<ull>(b),
          static_cast<int>(kept.failure));
  REQUIRE(kept.broken_warning.empty(), "keep: %s", kept.broken_warning.c_str());
  // The copies put in front of each access unit, from the lines.
  std::vector<std::vector<size_t>> copies(access_units);
  std::vector<bool> after_delimiter(access_units);  // H.264: said to go after the delimiter
  for (size_t at = 0; at < kept.listing.size();) {
    const size_t newline = kept.listing.find('\n', at);
    REQUIRE(newline != std::string::npos, "keep: a line without its newline");
    const std::string line = kept.listing.substr(at, newline - at);
    char kind[4] = {};
    int id = 0;
    ull unit = 0;
    ull before = 0;
    const char* const form = h265 ? "%3s %d of nalu %llu sent again, in access unit %llu, before its first slice"
                                  : "%3s %d of nalu %llu sent again, before access unit %llu";
    const char* const delimited = "%3s %d of nalu %llu sent again, in access unit %llu, after its delimiter";
    const bool after = !h265 && std::sscanf(line.c_str(), delimited, kind, &id, &unit, &before) == 4;
    REQUIRE((after || std::sscanf(line.c_str(), form, kind, &id, &unit, &before) == 4) &&
                unit < layout.units.size() && before >= a && before <= b,
            "keep: line '%s'", line.c_str());
    const unit_span& first = layout.units[layout.first_unit[before]];
    const bool delimiter = !h265 && first.three + 3 < first.end && (input[first.three + 3] & 0x1F) == 9;
    REQUIRE(after == delimiter, "keep: line '%s' for an access unit %s a delimiter", line.c_str(),
            delimiter ? "that begins with" : "without");
    after_delimiter[before] = after;
    copies[before].push_back(static_cast<size_t>(unit));
    at = newline + 1;
  }
  bytes want;
  auto append = [&](size_t from, size_t to) {
    want.insert(want.end(), input.begin() + static_cast<long>(from), input.begin() + static_cast<long>(to));
  };
  for (uint64_t k = a; k <= b && k < access_units; k++) {
    const size_t first = layout.first_unit[k];
    const size_t next = k + 1 < access_units ? layout.first_unit[k + 1] : layout.units.size();
    const size_t from = layout.units[first].start;
    const size_t to = k + 1 < access_units ? layout.units[next].start : input.size();
    // Where the copies go: the access unit's start, the unit after its
    // delimiter, or its first segment's.
    const size_t at = !h265 ? after_delimiter[k] ? layout.units[first + 1].start : from
                      : first_h265_segment(input, layout.units, first, next) < next
                          ? layout.units[first_h265_segment(input, layout.units, first, next)].start
                          : to;
    append(from, at);
    for (const size_t unit : copies[k]) append(layout.units[unit].start, layout.units[unit].end);
    append(at, to);
  }
  REQUIRE(kept.output == want, "keep %llu-%llu: %zu bytes written, not the %zu of those access units",
          static_cast<ull>(a), static_cast<ull>(b), kept.output.size(), want.size());
  const core_run pieces = run_core(input, MODE_KEEP, {}, c.reads, FAILS_NEVER, 0, &ranges);
  REQUIRE(pieces.output == kept.output && pieces.listing == kept.listing, "keep: short reads give another output");
  return "";
}

// keep frames:A-B writes what keep writes of the access units whose
// pictures the listing shows at A to B, with those never shown going with
// the access unit before them: the same bytes and lines, and a prefix of
// them when the output fails.
std::string check_keep_frames(const mark_case& c, const core_run& list, uint64_t a, uint64_t b) {
  std::vector<keep_range> by_access_unit;
  uint64_t shown = 0;
  bool kept = false;
  uint64_t k = 0;
  for (size_t at = list.listing.find('\n') + 1; at < list.listing.size(); at = list.listing.find('\n', at) + 1, k++) {
    // The seventh column.
    size_t from = at;
    for (int tab = 0; tab < 6; tab++) from = list.listing.find('\t', from) + 1;
    const std::string display = list.listing.substr(from, list.listing.find('\t', from) - from);
    if (display != "-") {
      const uint64_t place = std::stoull(display);
      kept = place >= a && place <= b;
      shown = std::max(shown, place + 1);
    }
    if (kept) by_access_unit.push_back({k, k, "A"});
  }
  const std::vector<keep_range> frames = {{a, b, "frames:A-B"}};
  // In the case's short reads: one read for the whole input is the
  // easier way through the scout.
  const core_run want = run_core(c.input, MODE_KEEP, {}, {}, FAILS_NEVER, 0, &by_access_unit);
  const core_run whole = run_core(c.input, MODE_KEEP, {}, c.reads, FAILS_NEVER, 0, &frames, KEEP_FRAMES);
  REQUIRE(whole.failure == FAIL_NONE && whole.output == want.output && whole.listing == want.listing,
          "keep frames:%llu-%llu of %llu pictures: failure %d, %zu bytes and %zu listing bytes, not the %zu and %zu of "
          "keep by their access units",
          static_cast<ull>(a), static_cast<ull>(b), static_cast<ull>(shown), static_cast<int>(whole.failure),
          whole.output.size(), whole.listing.size(), want.output.size(), want.listing.size());
  // The scout that reads a file of its own decides the same.
  const core_run own = run_core(c.input, MODE_KEEP, {}, c.reads, FAILS_NEVER, 0, &frames, KEEP_FRAMES, true);
  REQUIRE(own.failure == whole.failure && own.output == whole.output && own.listing == whole.listing,
          "keep frames:%llu-%llu, the scout reading on its own: failure %d, %zu bytes and %zu listing bytes, not %zu "
          "and %zu",
          static_cast<ull>(a), static_cast<ull>(b), static_cast<int>(own.failure), own.output.size(),
          own.listing.size(), whole.output.size(), whole.listing.size());
  if (c.fault == FAILS_AFTER_BYTES) {
    return check_failed_output("keep frames", c.input, MODE_KEEP, {}, c, whole, {}, &frames, KEEP_FRAMES);
  }
  if (c.fault == FAILS_NEVER) return "";
  // What is queued goes out before a wait for the scout, so how the bytes
  // fall into writes depends on how the two threads meet: a write that
  // fails leaves a prefix of the bytes, and the failure.
  const uint64_t limit = c.limit_seed * (whole.writes.size() + 1) >> 16;
  const core_run cut = run_core(c.input, MODE_KEEP, {}, c.reads, FAILS_AFTER_WRITES, limit, &frames, KEEP_FRAMES);
  REQUIRE((cut.failure == FAIL_WRITE || (cut.failure == FAIL_NONE && cut.output == whole.output)) &&
              std::equal(cut.output.begin(), cut.output.end(), whole.output.begin()) &&
              cut.output.size() <= whole.output.size(),
          "keep frames, output failing after %llu writes: failure %d, %zu bytes written of the whole run's %zu",
          static_cast<ull>(limit), static_cast<int>(cut.failure), cut.output.size(), whole.output.size());
  return "";
}

std::string check_case(const mark_case& c) {
  const bytes& input = c.input;
  const std::vector<size_t> one_read;
  const core_run list = run_core(input, MODE_LIST, {}, one_read);
  const stream_failure refusal = refusal_of(input);
  if (refusal != FAIL_NONE) {
    std::vector<std::string> texts = request_texts(c, 0);
    return check_refused(c, refusal, requests_of(&texts));
  }
  // Past the bound on held units, or out of memory: not what is checked.
  if (list.failure == FAIL_HELD_FULL || list.failure == FAIL_NO_MEMORY) return "";
  REQUIRE(list.failure == FAIL_NONE, "list: failure %d on an input nalmark reads", static_cast<int>(list.failure));
  REQUIRE(list.output.empty(), "list: %zu bytes of output", list.output.size());

  stream_layout layout{units_of(input), true, {}, {}};
  layout.clean = std::none_of(layout.units.begin(), layout.units.end(),
                              [&](const unit_span& u) { return marker_shaped(input, u); });
  CHECKED(check_listing(input, list, &layout));
  const uint64_t access_units = list.access_units;

  // Marking: the input with the markers requested where the listing puts
  // their access units, the same count of access units, every request for
  // one of them placed, and a line for each naming the unit it precedes.
  std::vector<std::string> texts = request_texts(c, access_units);
  const std::vector<marker_request> requests = requests_of(&texts);
  REQUIRE(requests.size() >= texts.size(), "case: requests that do not parse");
  const core_run mark = run_core(input, MODE_MARK, requests, one_read);
  REQUIRE(mark.failure == FAIL_NONE, "mark: failure %d", static_cast<int>(mark.failure));
  REQUIRE(mark.broken_warning.empty(), "mark: %s", mark.broken_warning.c_str());
  REQUIRE(mark.access_units == access_units, "mark: %llu access units, the listing %llu",
          static_cast<ull>(mark.access_units), static_cast<ull>(access_units));
  const auto placeable = static_cast<size_t>(std::count_if(
      requests.begin(), requests.end(), [&](const marker_request& r) { return r.access_unit < access_units; }));
  REQUIRE(mark.placed == placeable, "mark: %zu markers placed of %zu for the %llu access units", mark.placed, placeable,
          static_cast<ull>(access_units));
  REQUIRE(mark.output == marked_as_listed(input, requests, mark.placed, layout),
          "mark: the output is not the input with the markers where the listing puts their access units");
  REQUIRE(mark.listing == marker_lines(requests, mark.placed, layout), "mark: marker lines '%s'", mark.listing.c_str());

  // Strip takes out the marker-shaped units alone, and so the marked
  // stream strips to what the input strips to: the input itself when it
  // holds none.
  const core_run strip_input = run_core(input, MODE_STRIP, {}, one_read);
  const stripped want_input = strip_by_units(input);
  REQUIRE(strip_input.failure == FAIL_NONE && strip_input.output == want_input.output &&
              strip_input.listing == want_input.listing,
          "strip of the input: failure %d, %zu bytes for %zu, lines '%s' for '%s'",
          static_cast<int>(strip_input.failure), strip_input.output.size(), want_input.output.size(),
          strip_input.listing.c_str(), want_input.listing.c_str());
  const core_run strip = run_core(mark.output, MODE_STRIP, {}, one_read);
  const std::string want_lines = strip_by_units(mark.output).listing;
  REQUIRE(strip.failure == FAIL_NONE && strip.output == strip_input.output && strip.listing == want_lines,
          "strip of the marked stream: failure %d, %zu bytes where the input strips to %zu, lines '%s' for '%s'",
          static_cast<int>(strip.failure), strip.output.size(), strip_input.output.size(), strip.listing.c_str(),
          want_lines.c_str());

  const core_run list_pieces = run_core(input, MODE_LIST, {}, c.reads);
  const core_run mark_pieces = run_core(input, MODE_MARK, requests, c.reads);
  const core_run strip_pieces = run_core(mark.output, MODE_STRIP, {}, c.reads);
  CHECKED(check_same_in_short_reads("list", list, list_pieces));
  CHECKED(check_same_in_short_reads("mark", mark, mark_pieces));
  CHECKED(check_same_in_short_reads("strip", strip, strip_pieces));

  if (c.fault != FAILS_NEVER) {
    std::vector<size_t> marker_ends;
    for (size_t r = 0; r < mark.placed; r++)
      marker_ends.push_back(layout.marker_at[requests[r].access_unit] + MARKER_SIZE * (r + 1));
    CHECKED(check_failed_output("mark", input, MODE_MARK, requests, c, mark_pieces, marker_ends));
    CHECKED(check_failed_output("strip", mark.output, MODE_STRIP, {}, c, strip_pieces, {}));
  }

  // The rest runs naltoggle over marked streams; marker-shaped units of the
  // input would switch it too.
  if (!layout.clean) return "";
  const size_t first = layout.units[0].start;
  const size_t last = end_of_non_zero(input, 0, input.size());

  // On markers alone: naltoggle writes every unit of the marked stream in
  // either mode, which is all of it from its first prefix to its last
  // non-zero byte.
  std::vector<std::string> on_texts;
  for (const marker_request& r : requests) on_texts.push_back(say("%llu:on", static_cast<ull>(r.access_unit)));
  const std::vector<marker_request> on_requests = requests_of(&on_texts);
  const core_run on = run_core(input, MODE_MARK, on_requests, one_read);
  REQUIRE(on.failure == FAIL_NONE, "on markers: failure %d", static_cast<int>(on.failure));
  const bytes& kept = on.output;
  const size_t kept_from = units_of(kept)[0].start;
  const size_t kept_units = units_of(kept).size();
  for (long long filter_mode : {0, 1}) {
    const naltoggle::filter_result f = naltoggle::run_streaming(kept, filter_mode, INPUT_BLOCK_SIZE);
    REQUIRE(f.failure == FAIL_NONE && count_lines(f.listing, "nalu ") == kept_units &&
                f.output == bytes(kept.begin() + static_cast<long>(kept_from),
                                  kept.begin() + static_cast<long>(end_of_non_zero(kept, 0, kept.size()))),
            "on markers, naltoggle mode %lld: %zu units written of %zu, %zu bytes of %zu", filter_mode,
            count_lines(f.listing, "nalu "), kept_units, f.output.size(),
            end_of_non_zero(kept, 0, kept.size()) - kept_from);
  }

  // A-B:off: naltoggle writes the input from its first prefix to the last
  // non-zero byte before access unit A, then the on marker, the zeros
  // behind it and the rest from access unit B + 1 on, to the input's last
  // non-zero byte; nothing after A when B is the last access unit.
  const uint64_t a = c.cut_first % (access_units + 1);
  const uint64_t b = a + c.cut_length % (access_units + 1 - a);
  std::vector<std::string> cut_texts = {say("%llu-%llu:off", static_cast<ull>(a), static_cast<ull>(b))};
  const core_run cut = run_core(input, MODE_MARK, requests_of(&cut_texts), one_read);
  bytes want;
  if (a >= access_units) {
    want.assign(input.begin() + static_cast<long>(first), input.begin() + static_cast<long>(last));
  } else {
    if (a > 0)
      want.assign(input.begin() + static_cast<long>(first), input.begin() + static_cast<long>(layout.marker_at[a]));
    if (b + 1 < access_units) {
      const marker_bytes on_marker = make_marker(SWITCH_CODE_PASS);
      want.insert(want.end(), on_marker.bytes, on_marker.bytes + MARKER_SIZE);
      want.insert(want.end(), input.begin() + static_cast<long>(layout.marker_at[b + 1]),
                  input.begin() + static_cast<long>(last));
    }
  }
  const naltoggle::filter_result f = naltoggle::run_streaming(cut.output, 0, INPUT_BLOCK_SIZE);
  REQUIRE(f.failure == FAIL_NONE && f.output == want,
          "cut %llu-%llu:off of %llu access units: naltoggle writes %zu bytes, not the %zu of the others",
          static_cast<ull>(a), static_cast<ull>(b), static_cast<ull>(access_units), f.output.size(), want.size());
  CHECKED(check_keep(c, layout, a, b));
  // The same bounds as display places.
  return check_keep_frames(c, list, a, b);
}

// ---- seeds ---------------------------------------------------------------

bytes case_bytes(std::initializer_list<uint8_t> header, std::initializer_list<bytes> stream) {
  bytes out(header);
  out.resize(MARK_CASE_HEADER, 0);
  for (const bytes& part : stream) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

std::string check_mark_invariants(const uint8_t* data, size_t size) {
  if (size < MARK_CASE_HEADER) return "";
  return check_case(read_case(data, size));
}

std::vector<bytes> mark_seed_cases() {
  const bytes sps = sps_unit({});
  const bytes pps = pps_unit({});
  // A slice of frame_num, IDR at 0 (its top field when a field): of a frame
  // (field -1), or in a stream of fields of a frame (0) or a top or bottom
  // field (1, 2).
  auto slice = [](uint32_t frame_num, uint32_t first_mb = 0, int field = -1) {
    slice_shape s;
    s.frame_mbs_only = field < 0;
    s.field = std::max(field, 0);
    s.frame_num = frame_num;
    s.first_mb = first_mb;
    s.poc_lsb = 2 * frame_num + (field == 2 ? 1 : 0);
    s.idr = frame_num == 0 && field != 2;
    s.slice_type = s.idr ? 7 : 5;
    return slice_unit(s);
  };
  sps_shape fields;
  fields.frame_mbs_only = false;
  const bytes aud = hex("00 00 00 01 09 10");
  const bytes sei = hex("00 00 01 06 05 01 AA 80");
  const bytes recovery = hex("00 00 01 06 06 01 84 80");
  const bytes recovery_2 = hex("00 00 01 06 06 01 61 80");  // recovery_frame_cnt 2
  const bytes filler = hex("00 00 01 0C FF FF 80");
  const bytes end_of_sequence = hex("00 00 01 0A");
  const bytes zeros = hex("00 00 00");
  const marker_bytes off = make_marker(SWITCH_CODE_OFF);
  const bytes off_marker(off.bytes, off.bytes + MARKER_SIZE);
  // Headers: reads; output fault and padding; N; the cut; requests used,
  // then kind, access unit and argument of each.
  return {
      case_bytes({0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0}, {sps, pps, slice(0), slice(1), slice(2)}),
      case_bytes({5, 1, 9, 1, 0x00, 0x80, 0, 1, 3, 0, 0, 0, 1, 2, 0, 3, 1, 0x12},
                 {aud, sps, pps, sei, slice(0), zeros, aud, slice(1), aud, slice(2), zeros}),
      case_bytes(
          {63, 6, 200, 2, 0x00, 0x80, 1, 1, 2, 2, 1, 0, 4, 2, 1},
          {sps_unit(fields), pps, slice(0, 0, 1), slice(0, 0, 2), slice(1, 0, 1), slice(1, 0, 2), slice(2, 0, 0)}),
      case_bytes({3, 2, 17, MARK_CASE_PADDED | 1 | 0x20 * 3, 0x00, 0xC0, 2, 1, 2, 0, 0, 0, 4, 3, 0},
                 {hex("00 00"), sps, pps, slice(0), slice(0, 20), recovery, slice(1), slice(1, 20), slice(2)}),
      // keep 2-3: the recovery point at 2 after a loss, its recovery frame
      // (4) cut off, so two pictures are incomplete, up to 3.
      case_bytes({0, 0, 0, 0, 0, 0, 2, 1, 0},
                 {sps, pps, slice(0), slice(1), recovery_2, slice(2), slice(3), slice(4), slice(5)}),
      case_bytes({1, 1, 1, MARK_CASE_PADDED | 2, 0x00, 0x80, 0, 1, 1, 1, 1, 0},
                 {slice(1), slice(1, 20), slice(2), filler, end_of_sequence, slice(3), zeros}),
      case_bytes({7, 3, 5, 0, 0, 0, 1, 1, 2, 3, 2, 0x55, 0, 1, 0},
                 {sps, pps, slice(0), off_marker, slice(1), hex("00 00 01 26 1D 01 A0 80"), slice(2)}),
      case_bytes({2, 2, 2, 1, 0x00, 0x40, 0, 0, 1, 3, 0, 0xA0},
                 {hex("00 00 01 65 00 00 00 00 00 01 41 9A 00 00 01 00 00 01 09 10 00 00 00 01 41 9B 00")}),
      case_bytes({4, 4, 4, 0, 0, 0, 0, 0, 1, 0, 1, 0}, {aud, sps, pps, slice(0), aud, slice(1), aud, sei, filler}),
      // H.265 (listed and stripped, not marked): parameter sets and a slice;
      // slice segments, a marker, a layer 1 unit, a delimiter, a suffix SEI
      // and an end of sequence. Refused: no start code, nothing.
      case_bytes({9, 1, 9, 1, 0x00, 0x80, 0, 0, 1, 0, 0, 0},
                 {hex("00 00 00 01 40 01 0C 01 00 00 00 01 42 01 01 01 00 00 00 01 44 01 C1 72 00 00 01 26 01 AF")}),
      case_bytes({3, 5, 7, 0, 0, 0, 0, 0, 2, 0, 1, 0, 1, 2, 0},
                 {hex("00 00 00 01 40 01 0C 01 00 00 00 01 42 01 01 01 00 00 00 01 44 01 C1 72"),
                  hex("00 00 01 26 01 AF 00 00 01 50 01 11 80 00 00 01 02 01 D0 80 00 00 01 02 01 50 80"),
                  off_marker, hex("00 00 01 46 01 50 00 00 01 02 09 80 00 00 01 02 01 D1 80 00 00 01 48 01 00 00 01 26 01 AF")}),
      // H.265 kept from access unit 1, whose parameter sets go again in
      // front of its slice: behind its delimiter, a unit of a slice's type
      // with forbidden_zero_bit set and one with nuh_temporal_id_plus1 0,
      // which are no slice segments.
      case_bytes({2, 3, 4, 0, 0, 0, 1, 0},
                 {h265_nal_unit(H265_VPS, 0, 0, h265_vps_rbsp({})), h265_sps_unit({}), h265_pps_unit({}),
                  h265_slice_unit(following({.nal_type = H265_IDR_W_RADL, .slice_type = 2}, {}, {})),
                  h265_nal_unit(H265_AUD, 0, 0, {0x50}), hex("00 00 01 82 01 AF 80 00 00 01 02 00 AF 80"),
                  h265_slice_unit(following({.poc_lsb = 1, .st_rps = {.s0 = {-1}}}, {}, {}))}),
      case_bytes({1, 2, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0}, {hex("66 74 79 70")}),
      case_bytes({1, 2, 3, 0}, {zeros}),
  };
}

}  // namespace nalmark
