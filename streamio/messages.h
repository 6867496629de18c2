// The messages of the stream tools: one line each, printed whole, on the
// run's message stream.
#pragma once

namespace streamio {

// Where a run's messages go, and what they are signed with. The run owns
// it: standard output at first, standard error once the stream itself goes
// to standard output, or when the standard output is refused (it is the
// input file).
struct message_stream {
  int fd;
  const char* program;  // what message() signs lines with
};

// "standard output" or "standard error", for a standard stream's
// descriptor.
const char* standard_stream_name(int fd);

// Print one line whole to the message stream, whatever its length, or to
// standard error when the message stream cannot be written (closed, full):
// there is nowhere else to say it. message() signs it as "PROGRAM: TEXT";
// message_as_is() prints text whose form is fixed (the usage, the
// format-violation messages of the stream's tradition).
void message(const message_stream& to, const char* format, ...) __attribute__((format(printf, 2, 3)));
void message_as_is(const message_stream& to, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reports a failed listing on listing_fd, unless its reader merely left
// early (EPIPE: tool ... | head), which is no failure. Returns whether it was
// one.
bool report_listing_failure(const message_stream& to, int listing_errno, int listing_fd);

}  // namespace streamio
