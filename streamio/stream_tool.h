// One run of a stream tool (naltoggle, nalmark), from the command line to
// the exit status: the steps every run takes, -h and -V, and the one report
// of every way a run can end. A tool brings its own arguments, its help
// text, its core between the two open files and the messages only it
// prints.
//
// The steps: set up the process (stand-ins for closed standard streams,
// SIGPIPE and SIGXFSZ ignored), read the arguments, open the input, and the
// output too for a tool that creates it at the start (naltoggle; nalmark
// opens it at its first write, once the input's first bytes have shown that
// the input is a stream it reads, so that a refused input leaves an
// existing output as it was), run the core, cut a failed regular output
// back to its last whole unit, print the one message that says how the run
// ended, close the input and then the output.
#pragma once

#include <cstdint>

#include "messages.h"
#include "output_queue.h"
#include "scanner.h"
#include "stream_files.h"

namespace streamio {

// Exit statuses: 0 after a complete run (also when the listing's reader
// left early), 1 for a usage error, a stream that breaks the start code
// rules or that the tool refuses, a failed open, read, write or close, no
// memory, or a failure that the tool reports itself.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_STATUS = 1;

// A listing_fd that sends the listing where the messages go.
constexpr int LISTING_WITH_MESSAGES = -1;

// What the runner keeps of a run, and a tool's callbacks read.
struct stream_run {
  message_stream report;
  // Where the listing goes: a descriptor, or LISTING_WITH_MESSAGES, the
  // message stream as it stands.
  int listing_fd = LISTING_WITH_MESSAGES;
  stream_paths paths = {};
  open_files files = {};
  // An output opened at its first write: how that went.
  open_status output_status = OPENED;
  int output_errno = 0;
  // Bytes the output sink has written, from the output's start.
  uint64_t output_written = 0;
};

// The descriptor the listing goes to, as it stands.
int listing_fd(const stream_run& run);

// The source and sinks of a core: the input, the output (opened at its
// first write when it is not open yet; it tells the file offset its next
// byte lands at), and the listing. They point into run, which outlives
// them.
annexb::byte_source input_source(stream_run* run);
annexb::byte_sink output_sink(stream_run* run);
annexb::byte_sink listing_sink(stream_run* run);

// What a tool's core hands back.
struct core_outcome {
  bool started;                      // false when the core could not be set up: no memory
  annexb::failure_record failure;    // how the stream ended
  input_kind input;                  // what the input begins like, for a stream that breaks the start code rules
  uint64_t cut_back_to;              // with FAIL_WRITE or FAIL_READ: the end of the last whole unit reported
  uint64_t whole_units;              // the units up to cut_back_to
  int listing_errno;                 // of the first failed listing write, or 0
  // After a run without failure: EXIT_OK, or EXIT_FAILURE_STATUS once the
  // tool has said why (nalmark: markers for access units past the end).
  int status;
};

// The outcome of a core that ran, from its scanner, queue and failure.
core_outcome core_ran(const annexb::failure_record& failure, const annexb::annexb_scanner& scan,
                      const annexb::output_queue& out);

enum parse_result {
  PARSE_RUN,
  PARSE_USAGE,  // print the usage and exit 1 (after the tool's own message, if any)
};

struct stream_tool {
  const char* name;                    // signs the messages; --version prints it
  bool output_at_start;                // the output is created before the input is read
  // Messages go to standard error, the listing to standard output (nalmark);
  // else both to standard output (naltoggle). Either way both go to
  // standard error when the stream goes to standard output.
  bool messages_on_stderr;
  const char* const* usage_operands;   // each usage line's operands, up to a nullptr
  const char* help;                    // what -h prints after the usage
  // Lines of the stream's tradition, printed as they stand before the one
  // that says what the input is, when the stream breaks the start code
  // rules; nullptr for none.
  const char* cant_read_start_code_line;
  const char* no_start_code_line;
  // Prints the message for FAIL_HELD_FULL, a stream the tool's reader
  // refuses for holding too much between two of its units; nullptr for a
  // tool whose reader holds nothing.
  void (*report_held_full)(const message_stream& to, const char* input_name, const annexb::failure_record& failure);
  // Reads argv[1, argc) into the tool's args and the run's paths (with
  // read_stream_paths) and listing_fd; may say why an argument is refused.
  parse_result (*parse)(void* args, int argc, char** argv, stream_run* run);
  // Runs the core between the files, and prints what only the tool says
  // after a run without failure, or why its core refused the stream
  // (FAIL_REFUSED).
  core_outcome (*run)(void* args, stream_run* run);
};

// Reads a number as the standard library's text-to-integer conversion does
// (white space, a sign, the digits up to the first other character, 0
// without digits), and warns on the message stream when text is not a plain
// decimal number: "NAME 'TEXT' is not a number; read as N".
long long read_number_as_atoi(const message_stream& to, const char* name, const char* text);

// Runs the tool over argc and argv. Returns the exit status.
int run_stream_tool(const stream_tool& tool, void* args, int argc, char** argv);

}  // namespace streamio
