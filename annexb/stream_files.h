// The two files of a stream tool (naltoggle, nalmark): opening the input
// and the output, "-" for standard input and output, the same-file refusal,
// and where the report stream goes.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "descriptors.h"
#include "messages.h"
#include "output_queue.h"

namespace annexb {

// Sets a stream tool up before it opens anything: messages are signed with
// program; a closed standard output or standard error gets a stand-in
// descriptor that cannot be written, so that no file opened later takes
// descriptor 1 or 2 and receives the listing or a message (a path that
// reopens a stand-in, /dev/stdout or /dev/fd/1, is refused as if the
// descriptor were closed); and writes to a pipe whose reader has left fail
// with EPIPE instead of ending the process, so that the failure is
// reported.
void start_stream_tool(const char* program);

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
  bool output_is_regular;  // a regular file named by a path, which can be cut back
  // Where in the output file the run's first byte lands, when the output is
  // a regular file (also standard output); NO_OUTPUT_START otherwise.
  uint64_t output_start;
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

}  // namespace annexb
