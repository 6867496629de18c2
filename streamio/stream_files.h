// The two files of a stream tool (naltoggle, nalmark): opening the input
// and the output, "-" for standard input and output, the same-file refusal,
// and where the message stream goes. picrepeat/repeat_cli.cc holds its own
// copies of the opening and the refusals, each marked as a twin: mend both.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "messages.h"
#include "scanner.h"

namespace streamio {

// The two files of a run as the command line names them: a path, or "-" for
// standard input or output. The names are what messages call them. A run
// that only reads (nalmark --list) has no output: output_path is nullptr.
struct stream_paths {
  const char* input_path;
  const char* output_path;
  const char* input_name;   // the path, or "standard input"
  const char* output_name;  // the path, or "standard output"
  bool input_is_stdin;
  bool output_is_stdout;  // "-" or a name of standard output
};

// Moves the messages, and a listing on standard output (listing_fd may be
// nullptr), to standard error: the stream goes to standard output.
void text_off_standard_output(message_stream* report, int* listing_fd);

// Reads the two paths (output may be nullptr). An output of "-",
// /dev/stdout, /dev/fd/1 or /proc/self/fd/1 is standard output, taken as the
// shell left it; the messages and a listing on standard output then go to
// standard error at once, before any line, so that none can follow the
// stream whatever standard output is.
void read_stream_paths(const char* input, const char* output, stream_paths* paths, message_stream* report,
                       int* listing_fd);

// What an input that breaks the start code rules begins like.
enum input_kind {
  INPUT_EMPTY,      // not a byte: the program upstream most likely failed
  INPUT_CONTAINER,  // an MP4 or MOV ftyp box, a Matroska or WebM EBML header, MPEG-TS sync bytes,
                    // whose first bytes do not tell the video's codec (container_video.h), or tell both
  INPUT_H264_CONTAINER,  // a container whose first bytes tell H.264 video, and no H.265
  INPUT_H265_CONTAINER,  // one whose first bytes tell H.265 video, and no H.264
  INPUT_OTHER,      // anything else: zeros, text, random bytes
};
// From the input's first len bytes (fewer than it holds, or none, when they
// are no longer at hand) and the count of bytes it held.
input_kind classify_input(const uint8_t* first, size_t len, uint64_t total);
// The same for the input a scanner stopped on.
input_kind classify_scanned_input(const annexb::annexb_scanner& scan);

// The line that follows a stream that breaks the start code rules: that the
// input is empty, or that it is no Annex B stream, with how to get one from
// a container when it begins like one: with the bitstream filter and
// format for the codec it holds, or for each when its first bytes do not
// tell.
void report_not_annex_b(const message_stream& report, const stream_paths& paths, input_kind kind);

enum open_status {
  OPENED,
  OPEN_INPUT_FAILED,   // with the errno set
  OPEN_OUTPUT_FAILED,  // with the errno set
  OPEN_SAME_FILE,      // the output is the input
  OPEN_STDOUT_CLOSED,  // "-" for the output, and standard output is closed
  OPEN_REPORT_IS_INPUT,   // the message stream or the listing is the input
                          // file (refused_report names it); messages now go
                          // to the other standard stream
  OPEN_REPORT_IN_STREAM,  // standard error goes where the stream goes
};

struct open_files {
  int input_fd = -1;
  int output_fd = -1;              // -1 for a run without output
  bool output_is_regular = false;  // a regular file named by a path, which can be cut back
  // Where in the output file the run's first byte lands, when the output is
  // a regular file (also standard output); annexb::NO_OUTPUT_POSITION
  // otherwise.
  uint64_t output_start = annexb::NO_OUTPUT_POSITION;
  // With OPEN_REPORT_IS_INPUT: "standard output" or "standard error", the
  // stream that is the input file.
  const char* refused_report = nullptr;
};

// Opens the input (standard input for "-"; a directory is refused as read
// would refuse it). Refused before a byte is read: a message stream or a
// listing (on listing_fd, or -1 when it goes with the messages) that is the
// input file (tool in out 0 >> in). On a failure nothing stays open.
open_status open_input_file(const stream_paths& paths, message_stream* report, int listing_fd, open_files* files,
                            int* err);

// Opens the output of a run whose input is open: without truncating it, so
// that an output that turns out to be the input can be refused before
// anything is lost, then truncates it. Standard output for "-" is taken as
// the shell left it: never truncated, since it may be a file opened for
// appending. When the output goes where standard output goes (a name of
// it, or the very file or pipe standard output goes to), the messages and
// a listing on standard output go to standard error. Refused before anything is truncated: a standard
// error that is the pipe or file the stream goes to (tool in - 0 2>&1 |
// ...), where the listing would run through the stream. On a failure the
// output is not open; the input stays open.
open_status open_output_file(const stream_paths& paths, message_stream* report, int* listing_fd, open_files* files,
                             int* err);

// Prints the message for a failed write of the stream: "can't write the
// stream to standard output" for "-", "can't write PATH" otherwise.
void report_write_failure(const message_stream& report, const stream_paths& paths, int err);

// Prints the one message for a failed open_input_file or open_output_file.
void report_open_failure(const message_stream& report, const stream_paths& paths, const open_files& files,
                         open_status status, int err);

// Closes the input, then the output. With report, a failed close is
// reported ("can't close PATH: REASON"), the first only. Returns false when
// a close failed.
bool close_stream_files(const stream_paths& paths, const open_files& files, const message_stream* report);

// Cuts a regular output file back to end bytes after a failed write, so that
// it ends where the last whole unit reported ends; other outputs (a pipe, a
// device, standard output) keep what reached them.
void cut_back_output(const open_files& files, uint64_t end);

}  // namespace streamio
