#include "mark_args.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <numeric>

#include "switch_marker.h"

namespace nalmark {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The word must be in lower case, since only text is folded. A text that ends early fails on its
// terminator, so nothing past it is read.
bool equals_ignoring_case(const char* text, const char* word) {
  for (; *word != '\0'; text++, word++) {
    if (std::tolower(static_cast<unsigned char>(*text)) != *word) return false;
  }
  return *text == '\0';
}

bool parse_code(const char* text, uint8_t* code) {
  if (equals_ignoring_case(text, "on")) {
    *code = annexb::SWITCH_CODE_PASS;
  } else if (equals_ignoring_case(text, "off")) {
    *code = annexb::SWITCH_CODE_OFF;
  } else if (equals_ignoring_case(text, "latch")) {
    *code = annexb::SWITCH_CODE_LATCH;
  } else {
    // 0x and one or two hex digits: one byte.
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    // Both prefix characters have matched, so text + 2 is at worst the terminator. Two digits at
    // most keep the value within a byte: 0x1F gives 1 * 16 + 15 = 31.
    const size_t digits = std::strlen(text + 2);
    if (digits < 1 || digits > 2) return false;
    int value = 0;
    for (size_t d = 0; d < digits; d++) {
      const int v = hex_digit(text[2 + d]);
      if (v < 0) return false;
      value = value * 16 + v;
    }
    *code = static_cast<uint8_t>(value);
  }
  return true;
}

// Reads the decimal digits of [from, to) as an access unit number.
bool parse_access_unit(const char* from, const char* to, uint64_t* access_unit) {
  if (from == to) return false;
  uint64_t value = 0;
  for (const char* p = from; p < to; p++) {
    if (*p < '0' || *p > '9') return false;
    const auto digit = static_cast<uint64_t>(*p - '0');
    // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
    // gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *access_unit = value;
  return true;
}

}  // namespace

const char* parse_marker_request(const char* text, std::vector<marker_request>* requests) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return "a pair is AU:CODE";
  uint8_t code = 0;
  if (!parse_code(colon + 1, &code)) return "the code is on, off, latch or a byte in hex (0x12)";
  // Searches only in front of the colon; a result equal to colon means a single access unit.
  const char* dash = std::find(text, colon, '-');
  constexpr const char* NO_NUMBER = "an access unit is a number of decimal digits";
  if (dash == colon) {
    uint64_t access_unit = 0;
    if (!parse_access_unit(text, colon, &access_unit)) return NO_NUMBER;
    requests->push_back({access_unit, code, text, false});
    return nullptr;
  }
  // A-B:off: off before A, on again before B + 1; A-:off: off from A on.
  if (code != annexb::SWITCH_CODE_OFF || !equals_ignoring_case(colon + 1, "off")) return "a range takes off: A-B:off";
  uint64_t first = 0;
  uint64_t last = UINT64_MAX;
  if (!parse_access_unit(text, dash, &first) || (dash + 1 != colon && !parse_access_unit(dash + 1, colon, &last))) {
    return NO_NUMBER;
  }
  if (last < first) return "the range ends before it begins";
  // Reached only after every check, so a refused pair or range adds no request.
  requests->push_back({first, annexb::SWITCH_CODE_OFF, text, false});
  // 5-8:off gives off at 5 and on at 9. An open range gets no second marker, and the test also
  // keeps last + 1 from wrapping to 0.
  if (last != UINT64_MAX) requests->push_back({last + 1, annexb::SWITCH_CODE_PASS, text, true});
  return nullptr;
}

namespace {

// Every time is below this many seconds (about 31,700 years), so that its
// microseconds fit 64 bits.
constexpr uint64_t TIME_SECONDS_MAX = 1000000000000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads [from, to) as a time in microseconds: seconds with up to six
// decimals, or [HH:]MM:SS with them.
bool parse_time(const char* from, const char* to, uint64_t* microseconds) {
  uint64_t fields[3];  // hours, minutes, seconds, as many as there are
  int field_count = 0;
  const char* p = from;
  for (;;) {
    if (field_count == 3 || p == to || !is_digit(*p)) return false;
    uint64_t value = 0;
    for (; p < to && is_digit(*p); p++) {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      if (value > TIME_SECONDS_MAX) return false;
    }
    fields[field_count++] = value;
    if (p == to || *p != ':') break;
    p++;
  }
  uint64_t fraction = 0;  // microseconds
  if (p < to && *p == '.') {
    const char* digits = ++p;
    for (; p < to && is_digit(*p); p++) fraction = fraction * 10 + static_cast<uint64_t>(*p - '0');
    if (p == digits || p - digits > 6) return false;
    for (auto places = p - digits; places < 6; places++) fraction *= 10;
  }
  if (p != to) return false;
  uint64_t seconds = fields[0];
  for (int k = 1; k < field_count; k++) {
    if (fields[k] >= 60) return false;
    seconds = seconds * 60 + fields[k];
    if (seconds > TIME_SECONDS_MAX) return false;
  }
  *microseconds = seconds * 1000000 + fraction;
  return true;
}

bool starts_with(const char* text, const char* word) { return std::strncmp(text, word, std::strlen(word)) == 0; }

// Reads one range into *range and what it counts into *counted. Returns
// nullptr, or why the text is no range.
const char* parse_keep_range(const char* text, keep_range* range, keep_count* counted) {
  const char* from = text;
  *counted = KEEP_ACCESS_UNITS;
  if (starts_with(text, "frames:")) {
    *counted = KEEP_FRAMES;
    from += std::strlen("frames:");
  } else if (starts_with(text, "time:")) {
    *counted = KEEP_TIME;
    from += std::strlen("time:");
  }
  const char* end = from + std::strlen(from);
  const char* dash = std::find(from, end, '-');
  *range = {0, 0, text};
  if (*counted == KEEP_TIME) {
    constexpr const char* NO_TIME =
        "a time range is time:S-E or time:S-, a time in seconds (3.5) or [HH:]MM:SS.mmm";
    if (dash == end || !parse_time(from, dash, &range->first)) return NO_TIME;
    if (dash + 1 == end) {
      range->last = UINT64_MAX;
      return nullptr;
    }
    uint64_t until = 0;
    if (!parse_time(dash + 1, end, &until)) return NO_TIME;
    if (until <= range->first) return "a time range ends after it begins";
    range->last = until - 1;
    return nullptr;
  }
  const char* const no_number = *counted == KEEP_FRAMES
                                    ? "a range is frames:A, frames:A-B or frames:A-, display places in decimal digits"
                                    : "a range is A, A-B or A-, access units in decimal digits";
  if (!parse_access_unit(from, dash, &range->first)) return no_number;
  if (dash == end) {
    range->last = range->first;
  } else if (dash + 1 == end) {
    range->last = UINT64_MAX;
  } else if (!parse_access_unit(dash + 1, end, &range->last)) {
    return no_number;
  } else if (range->last < range->first) {
    return "the range ends before it begins";
  }
  return nullptr;
}

}  // namespace

bool parse_keep_ranges(char* const* args, int count, std::vector<keep_range>* ranges, keep_count* counted,
                       const char** bad, const char** why) {
  ranges->clear();
  for (int i = 0; i < count; i++) {
    keep_range range{};
    keep_count kind = KEEP_ACCESS_UNITS;
    *why = parse_keep_range(args[i], &range, &kind);
    if (*why == nullptr && i > 0 && kind != *counted) *why = "access unit, frames: and time: ranges do not mix";
    if (*why != nullptr) {
      *bad = args[i];
      return false;
    }
    *counted = kind;
    ranges->push_back(range);
  }
  std::stable_sort(ranges->begin(), ranges->end(), [](const keep_range& a, const keep_range& b) { return a.first < b.first; });
  // Ranges that overlap or touch are one.
  std::vector<keep_range> merged;
  for (const keep_range& r : *ranges) {
    if (!merged.empty() && (merged.back().last == UINT64_MAX || r.first <= merged.back().last + 1)) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  *ranges = merged;
  return true;
}

namespace {

// Reads decimal digits at *text into *value, within limit; returns the
// count of digits read, 0 when there are none or the value passes limit.
int read_digits(const char** text, uint64_t limit, uint64_t* value) {
  int digits = 0;
  *value = 0;
  for (; **text >= '0' && **text <= '9'; (*text)++, digits++) {
    *value = *value * 10 + static_cast<uint64_t>(**text - '0');
    if (*value > limit) return 0;
  }
  return digits;
}

}  // namespace

bool parse_picture_rate(const char* text, uint32_t* num, uint32_t* den) {
  constexpr uint64_t LIMIT = UINT32_MAX;
  uint64_t n = 0;
  uint64_t d = 1;
  if (read_digits(&text, LIMIT, &n) == 0) return false;
  if (*text == '/') {
    text++;
    if (read_digits(&text, LIMIT, &d) == 0 || d == 0) return false;
  } else if (*text == '.') {
    // The digits after the point over a power of ten: 29.97 is 2997/100.
    text++;
    uint64_t fraction = 0;
    const char* digits = text;
    if (read_digits(&text, LIMIT, &fraction) == 0 || text - digits > 9) return false;
    for (const char* k = digits; k < text; k++) d *= 10;
    n = n * d + fraction;
    if (n > LIMIT) return false;
  }
  if (*text != '\0' || n == 0) return false;
  const uint64_t common = std::gcd(n, d);
  *num = static_cast<uint32_t>(n / common);
  *den = static_cast<uint32_t>(d / common);
  return true;
}

bool parse_marker_requests(char* const* args, int count, std::vector<marker_request>* requests, const char** bad,
                           const char** why) {
  requests->clear();
  for (int i = 0; i < count; i++) {
    *why = parse_marker_request(args[i], requests);
    if (*why != nullptr) {
      *bad = args[i];
      return false;
    }
  }
  // The sort has to be stable: requests for the same access unit keep the order they were given
  // in. 5-8:off followed by 9:latch leaves on, then latch, at 9.
  std::stable_sort(requests->begin(), requests->end(),
                   [](const marker_request& a, const marker_request& b) { return a.access_unit < b.access_unit; });
  return true;
}

}  // namespace nalmark
