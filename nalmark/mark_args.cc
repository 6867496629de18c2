#include "mark_args.h"

#include <algorithm>
#include <cstring>

#include "switch_marker.h"

namespace nalmark {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_code(const char* text, uint8_t* code) {
  if (std::strcmp(text, "on") == 0) {
    *code = annexb::SWITCH_CODE_PASS;
  } else if (std::strcmp(text, "off") == 0) {
    *code = annexb::SWITCH_CODE_OFF;
  } else if (std::strcmp(text, "latch") == 0) {
    *code = annexb::SWITCH_CODE_LATCH;
  } else {
    // 0x and one or two hex digits: one byte.
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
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

}  // namespace

bool parse_marker_request(const char* text, marker_request* request) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr || colon == text) return false;
  uint64_t access_unit = 0;
  for (const char* p = text; p < colon; p++) {
    if (*p < '0' || *p > '9') return false;
    const auto digit = static_cast<uint64_t>(*p - '0');
    if (access_unit > (UINT64_MAX - digit) / 10) return false;
    access_unit = access_unit * 10 + digit;
  }
  uint8_t code = 0;
  if (!parse_code(colon + 1, &code)) return false;
  *request = {access_unit, code, text};
  return true;
}

bool parse_marker_requests(char* const* args, int count, std::vector<marker_request>* requests) {
  requests->clear();
  for (int i = 0; i < count; i++) {
    marker_request request{};
    if (!parse_marker_request(args[i], &request)) return false;
    requests->push_back(request);
  }
  std::stable_sort(requests->begin(), requests->end(),
                   [](const marker_request& a, const marker_request& b) { return a.access_unit < b.access_unit; });
  return true;
}

}  // namespace nalmark
