// The files and standard streams of the stream tools (naltoggle, nalmark):
// opening the input and the output, "-" for standard input and output, the
// same-file refusal, reads and writes on descriptors, and the report stream
// that the listing and the messages go to.
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace naltoggle {

// Sets a stream tool up before it opens anything: messages are signed with
// program; a closed standard output or standard error gets a stand-in
// descriptor that cannot be written, so that no file opened later takes
// descriptor 1 or 2 and receives the listing or a message (a path that
// reopens a stand-in, /dev/stdout or /dev/fd/1, is refused as if the
// descriptor were closed); and writes to a pipe whose reader has left fail
// with EPIPE instead of ending the process, so that the failure is
// reported.
void start_stream_tool(const char* program);

// A byte_source read function over the descriptor *ctx; retries EINTR.
long long read_fd(void* ctx, uint8_t* buf, size_t cap);

// A byte_sink write function over the descriptor *ctx: writes every byte,
// continuing short writes, retrying on EINTR, and waiting for the
// descriptor when it was left non-blocking by whoever handed it over (a
// full pipe then answers EAGAIN). Returns 0 or -errno.
int write_fd(void* ctx, const iovec* iov, int count);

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

// The two files of a run as the command line names them: a path, or "-" for
// standard input or output. The names are what messages call them.
struct stream_paths {
  const char* input_path;
  const char* output_path;
  const char* input_name;   // the path, or "standard input"
  const char* output_name;  // the path, or "standard output"
  bool input_is_stdin;
  bool output_is_stdout;
};

// Reads the two paths; with "-" for the output the report stream becomes
// standard error at once, before any message could follow the stream.
void read_stream_paths(const char* input, const char* output, stream_paths* paths);

// The line that follows a stream that breaks the start code rules: most
// often the input is a container file (MP4, MKV, TS) or empty.
void report_not_annex_b(const stream_paths& paths);

// Reports a failed listing, unless its reader merely left early (EPIPE:
// tool ... | head), which is no failure. Returns whether it was one.
bool report_listing_failure(int listing_errno);

enum open_status {
  OPENED,
  OPEN_INPUT_FAILED,   // with the errno set
  OPEN_OUTPUT_FAILED,  // with the errno set
  OPEN_SAME_FILE,      // the output is the input
  OPEN_STDOUT_CLOSED,  // "-" for the output, and standard output is closed
};

struct open_files {
  int input_fd;
  int output_fd;
  bool output_is_regular;
};

// Opens the input (standard input for "-"; a directory is refused as read
// would refuse it), then the output without truncating it, so that an
// output that turns out to be the input can be refused before anything is
// lost, then truncates it. Standard output for "-" is taken as the shell
// left it: never truncated, since it may be a file opened for appending.
// When the output goes where standard output goes ("-", /dev/stdout,
// /dev/fd/1, or the very file or pipe standard output goes to), the report
// stream becomes standard error. On a failure nothing stays open.
open_status open_stream_files(const stream_paths& paths, open_files* files, int* err);

}  // namespace naltoggle
