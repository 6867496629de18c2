/*
 * Formats each message in memory and hands it to write_lines_fd as one buffer. The two variadic
 * functions only package their arguments for print_message, which does the formatting and the
 * fallback; the listing report goes through message.
 */
#include "messages.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "descriptors.h"

namespace streamio {

const char* standard_stream_name(int fd) { return fd == STDERR_FILENO ? "standard error" : "standard output"; }

namespace {

void print_message(int fd, const char* program, const char* format, va_list args) {
  va_list again;
  // The measuring pass below uses up args, so the pass that writes the text needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  if (n >= 0) {
    std::string text = program != nullptr ? std::string(program) + ": " : std::string();
    const size_t at = text.size();
    // Room for the terminating null, trimmed off after formatting: a prefix of 6 and n of 5 give
    // 12 bytes, then 11 to write.
    text.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, format, again);
    text.resize(at + static_cast<size_t>(n));
    const iovec line{text.data(), text.size()};
    if (write_lines_fd(&fd, &line, 1) != 0 && fd != STDERR_FILENO) {
      // fd is a by-value parameter, so the switch lasts for this line only.
      fd = STDERR_FILENO;
      write_lines_fd(&fd, &line, 1);
    }
  }
  va_end(again);
}

}  // namespace

void message(const message_stream& to, const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_message(to.fd, to.program, format, args);
  va_end(args);
}

void message_as_is(const message_stream& to, const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_message(to.fd, nullptr, format, args);
  va_end(args);
}

bool report_listing_failure(const message_stream& to, int listing_errno, int listing_fd) {
  if (listing_errno == 0 || listing_errno == EPIPE) return false;
  message(to, "can't write the listing to %s: %s\n", standard_stream_name(listing_fd), std::strerror(listing_errno));
  return true;
}

}  // namespace streamio
