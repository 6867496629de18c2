// The messages of the stream tools: one line each, printed whole, on the
// report stream.
#pragma once

namespace annexb {

// What message() signs lines with: the program's name.
void set_message_program(const char* program);

// Where the listing and the messages go: standard output, or standard
// error when the stream itself goes to standard output.
extern int report_fd;

// Print one line whole to the report stream, whatever its length, or to
// standard error when the report stream cannot be written (closed, full):
// there is nowhere else to say it. message() signs it as "PROGRAM: TEXT";
// message_as_is() prints text whose form is fixed (the usage, the
// format-violation messages of the stream's tradition).
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void message_as_is(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports a failed listing on listing_fd, unless its reader merely left
// early (EPIPE: tool ... | head), which is no failure. Returns whether it was
// one.
bool report_listing_failure(int listing_errno, int listing_fd);

}  // namespace annexb
