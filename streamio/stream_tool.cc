#include "stream_tool.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "descriptors.h"
#include "version.h"

namespace streamio {

using namespace annexb;

int listing_fd(const stream_run& run) {
  return run.listing_fd == LISTING_WITH_MESSAGES ? run.report.fd : run.listing_fd;
}

long long read_number_as_atoi(const message_stream& to, const char* name, const char* text) {
  const long long value = std::strtoll(text, nullptr, 10);
  const char* digits = text + (text[0] == '+' || text[0] == '-' ? 1 : 0);
  bool plain = *digits != '\0';
  for (const char* p = digits; *p != '\0'; p++) plain = plain && *p >= '0' && *p <= '9';
  if (!plain) message(to, "%s '%s' is not a number; read as %lld\n", name, text, value);
  return value;
}

namespace {

bool open_run_output(stream_run* run) {
  run->output_status = open_output_file(run->paths, &run->report, &run->listing_fd, &run->files, &run->output_errno);
  if (run->output_status != OPENED) return false;
  return true;
}

// A byte_sink write function over the run's output, opened at the first
// write; a failed open is kept in the run to be reported as such.
int write_run_output(void* ctx, const iovec* iov, int count) {
  auto* run = static_cast<stream_run*>(ctx);
  if (run->files.output_fd < 0 && (run->output_status != OPENED || !open_run_output(run))) return -EBADF;
  const int rc = write_fd(&run->files.output_fd, iov, count);
  if (rc == 0) {
    for (int k = 0; k < count; k++) run->output_written += iov[k].iov_len;
  }
  return rc;
}

// A byte_sink position function over the run's output: where in the file
// its next byte lands, once it is open and a regular file.
uint64_t run_output_position(void* ctx) {
  const auto* run = static_cast<const stream_run*>(ctx);
  const uint64_t start = run->files.output_fd < 0 ? NO_OUTPUT_POSITION : run->files.output_start;
  return start == NO_OUTPUT_POSITION ? NO_OUTPUT_POSITION : start + run->output_written;
}

}  // namespace

byte_source input_source(stream_run* run) { return byte_source{read_fd, &run->files.input_fd}; }

byte_sink output_sink(stream_run* run) { return byte_sink{write_run_output, run, run_output_position}; }

byte_sink listing_sink(stream_run* run) {
  return byte_sink{write_lines_fd, run->listing_fd == LISTING_WITH_MESSAGES ? &run->report.fd : &run->listing_fd};
}

core_outcome core_ran(const failure_record& failure, const annexb_scanner& scan, const output_queue& out) {
  return {true, failure, classify_scanned_input(scan), out.reported_end, out.reported_units, out.listing_errno, EXIT_OK};
}

namespace {

// Sets the process up before anything is opened: a closed standard output
// or standard error gets a stand-in (see reserve_standard_streams); writes
// to a pipe whose reader has left, or past a file size limit (ulimit -f),
// fail with EPIPE or EFBIG instead of ending the process, so that the
// failure is reported and the output cut back.
void start_process() {
  reserve_standard_streams();
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  catch_interrupts();
}

// Says why a file could not be opened, and gives the exit status. An open
// that waited for the other end of a FIFO and was interrupted stops the run
// as an interrupt at any other point does.
int report_failed_open(const stream_run& run, open_status status, int err) {
  if (err == EINTR && interrupting_signal() != 0) {
    message(run.report, "interrupted\n");
    return 128 + interrupting_signal();
  }
  report_open_failure(run.report, run.paths, run.files, status, err);
  return EXIT_FAILURE_STATUS;
}

// True when the run stopped because a signal interrupted it, before it had
// read and written all.
bool was_interrupted(const core_outcome& outcome) {
  const stream_failure kind = outcome.failure.kind;
  return outcome.started && (kind == FAIL_READ || kind == FAIL_WRITE) && outcome.failure.err == EINTR &&
         interrupting_signal() != 0;
}

void print_usage(const stream_tool& tool, const message_stream& to, const char* program, bool help) {
  std::string text;
  for (int k = 0; tool.usage_operands[k] != nullptr; k++) {
    text += std::string(k == 0 ? "usage: " : "       ") + program + " " + tool.usage_operands[k] + "\n";
  }
  if (help) text += std::string("       ") + program + " -h | --help | -V | --version\n" + tool.help;
  message_as_is(to, "%s", text.c_str());
}

// Prints what the stream's end calls for. Returns the exit status.
int report_outcome(const stream_tool& tool, const stream_run& run, const core_outcome& outcome) {
  const message_stream& to = run.report;
  const char* input = run.paths.input_name;
  if (!outcome.started) {
    message(to, "out of memory\n");
    return EXIT_FAILURE_STATUS;
  }
  const failure_record& failure = outcome.failure;
  switch (failure.kind) {
    case FAIL_NONE:
      if (outcome.status != EXIT_OK) return outcome.status;
      // The output was written whole even when the listing failed.
      return report_listing_failure(to, outcome.listing_errno, listing_fd(run)) ? EXIT_FAILURE_STATUS : EXIT_OK;
    case FAIL_CANT_READ_START_CODE:
      if (tool.cant_read_start_code_line != nullptr) message_as_is(to, "%s", tool.cant_read_start_code_line);
      report_not_annex_b(to, run.paths, outcome.input);
      return EXIT_FAILURE_STATUS;
    case FAIL_NO_START_CODE:
      if (tool.no_start_code_line != nullptr) message_as_is(to, "%s", tool.no_start_code_line);
      report_not_annex_b(to, run.paths, outcome.input);
      return EXIT_FAILURE_STATUS;
    case FAIL_READ:
      message(to, "can't read %s: %s\n", input, std::strerror(failure.err));
      return EXIT_FAILURE_STATUS;
    case FAIL_WRITE:
      report_write_failure(to, run.paths, failure.err);
      return EXIT_FAILURE_STATUS;
    case FAIL_NO_MEMORY:
      message(to, "out of memory holding a unit of %s\n", input);
      return EXIT_FAILURE_STATUS;
    case FAIL_HELD_FULL:
      if (tool.report_held_full != nullptr) tool.report_held_full(to, input, failure);
      return EXIT_FAILURE_STATUS;
    case FAIL_REFUSED:
      // The tool's core said why.
      return EXIT_FAILURE_STATUS;
  }
  return EXIT_FAILURE_STATUS;
}

}  // namespace

int run_stream_tool(const stream_tool& tool, void* args, int argc, char** argv) {
  start_process();
  // Messages on standard output, with the lines, or on standard error,
  // with the lines on standard output.
  const int messages_fd = tool.messages_on_stderr ? STDERR_FILENO : STDOUT_FILENO;
  const int lines_fd = tool.messages_on_stderr ? STDOUT_FILENO : LISTING_WITH_MESSAGES;
  stream_run run{.report = {messages_fd, tool.name}, .listing_fd = lines_fd};
  const char* program = argc > 0 ? argv[0] : tool.name;
  // What was asked for goes to standard output.
  const message_stream asked{STDOUT_FILENO, tool.name};
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    print_usage(tool, asked, program, true);
    return EXIT_OK;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    message_as_is(asked, "%s %s\n", tool.name, VIDEOTOOLS_VERSION);
    return EXIT_OK;
  }
  if (tool.parse(args, argc, argv, &run) != PARSE_RUN) {
    print_usage(tool, run.report, program, false);
    return EXIT_FAILURE_STATUS;
  }

  // A binary stream on a terminal fills the screen with bytes, and a
  // terminal as the input waits for bytes nobody types: both are refused
  // before anything is opened.
  if (run.paths.input_is_stdin && isatty(STDIN_FILENO) == 1) {
    message(run.report, "refusing to read a binary stream from a terminal\n");
    return EXIT_FAILURE_STATUS;
  }
  if (run.paths.output_is_stdout && isatty(STDOUT_FILENO) == 1) {
    message(run.report, "refusing to write a binary stream to a terminal\n");
    return EXIT_FAILURE_STATUS;
  }
  int err = 0;
  const open_status opened = open_input_file(run.paths, &run.report, run.listing_fd, &run.files, &err);
  if (opened != OPENED) return report_failed_open(run, opened, err);
  const bool has_output = run.paths.output_path != nullptr;
  if (has_output && tool.output_at_start && !open_run_output(&run)) {
    const int status = report_failed_open(run, run.output_status, run.output_errno);
    close_stream_files(run.paths, run.files, nullptr);
    return status;
  }
  const core_outcome outcome = tool.run(args, &run);
  int status = EXIT_FAILURE_STATUS;
  if (run.output_status != OPENED) {
    // The output was to be opened at the first write, and could not be.
    status = report_failed_open(run, run.output_status, run.output_errno);
  } else {
    const bool interrupted = was_interrupted(outcome);
    // A failed read or write, an interrupt, or a stream the tool refuses
    // part-way can leave the output ending inside a unit: a regular file is
    // cut back to the last whole unit reported.
    const stream_failure kind = outcome.failure.kind;
    if (outcome.started && (kind == FAIL_WRITE || kind == FAIL_READ || kind == FAIL_REFUSED || interrupted)) {
      cut_back_output(run.files, outcome.cut_back_to);
    }
    if (interrupted) {
      // Killed by a signal, as a shell reports it: 128 and its number.
      if (has_output) {
        message(run.report, "interrupted; %s holds %llu whole units\n", run.paths.output_name,
                static_cast<unsigned long long>(outcome.whole_units));
      } else {
        message(run.report, "interrupted\n");
      }
      close_stream_files(run.paths, run.files, nullptr);
      return 128 + interrupting_signal();
    }
    status = report_outcome(tool, run, outcome);
    // A run that wrote nothing still leaves its output, empty.
    if (status == EXIT_OK && has_output && run.files.output_fd < 0 && !open_run_output(&run)) {
      report_open_failure(run.report, run.paths, run.files, run.output_status, run.output_errno);
      status = EXIT_FAILURE_STATUS;
    }
  }
  // A close failure is reported only when nothing failed before it.
  if (!close_stream_files(run.paths, run.files, status == EXIT_OK ? &run.report : nullptr)) status = EXIT_FAILURE_STATUS;
  return status;
}

}  // namespace streamio
