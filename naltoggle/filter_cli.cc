#include "filter_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "stream_files.h"
#include "unit_filter.h"
#include "version.h"

namespace naltoggle {

using namespace annexb;

namespace {

// What ended a run besides the filter's own failures, with what its message
// names. One record, so that the one report() prints every message.
enum run_failure {
  RUN_OK,  // the run went to its end; the filter state says how it ended
  RUN_USAGE,
  RUN_HELP,
  RUN_VERSION,
  RUN_OPEN,  // opening the files failed; the open status says how
  RUN_NO_MEMORY,
};

struct run_outcome {
  run_failure failure = RUN_OK;
  int err = 0;  // errno for the open failures
  open_status open = OPENED;
};

// The command line, as read.
struct run_args {
  const char* program;
  stream_paths paths;
  long long mode;
};

constexpr const char* PROGRAM_NAME = "naltoggle";

// Prints the filter's failure, if any. Returns the exit status.
int report_filter(const run_args& args, const filter_state& fs) {
  switch (fs.failure.kind) {
    case FAIL_NONE:
    case FAIL_NOT_H264:  // the filter takes any stream of start codes, and
    case FAIL_LOOKAHEAD_FULL:  // holds nothing to look past
      break;
    case FAIL_CANT_READ_START_CODE:
      message_as_is("can't read start code\n");
      report_not_annex_b(args.paths, classify_scanned_input(fs.scan));
      return EXIT_FAILURE_STATUS;
    case FAIL_NO_START_CODE:
      message_as_is("no Start Code at the begin of the NALU, return -1\n");
      report_not_annex_b(args.paths, classify_scanned_input(fs.scan));
      return EXIT_FAILURE_STATUS;
    case FAIL_READ:
      message("can't read %s: %s\n", args.paths.input_name, std::strerror(fs.failure.err));
      return EXIT_FAILURE_STATUS;
    case FAIL_WRITE_OUTPUT:
      report_write_failure(args.paths, fs.failure.err);
      return EXIT_FAILURE_STATUS;
    case FAIL_NO_MEMORY:
      message("out of memory holding a unit of %s\n", args.paths.input_name);
      return EXIT_FAILURE_STATUS;
  }
  // The output was written whole even when the listing failed.
  return report_listing_failure(fs.out.listing_errno, report_fd) ? EXIT_FAILURE_STATUS : EXIT_OK;
}

int report(const run_args& args, const run_outcome& outcome, const open_files* files, const filter_state* fs) {
  switch (outcome.failure) {
    case RUN_OK:
      return report_filter(args, *fs);
    case RUN_USAGE:
      message_as_is("usage: %s input output mode\n", args.program);
      break;
    case RUN_HELP:
      message_as_is("usage: %s input output mode\n"
                    "       %s -h | --help | -V | --version\n"
                    "Copies the NAL units of the H.264 Annex B byte stream input to output while the\n"
                    "switch markers in the stream allow it, and prints \"nalu N, L bytes\" for each\n"
                    "unit written.\n"
                    "  input          the stream: a file, a pipe, or - for standard input\n"
                    "  output         the new stream, created or truncated, or - for standard output\n"
                    "                 (the unit lines then go to standard error)\n"
                    "  mode           1: a marker with switch code 0x55 turns copying on for the\n"
                    "                 rest of the stream; any other number: it turns copying off\n"
                    "  -h, --help     this text\n"
                    "  -V, --version  the version\n"
                    "A marker is 00 00 01 26 1C 01 code 80: code 0xA0 turns copying on, others off.\n",
                    args.program, args.program);
      return EXIT_OK;
    case RUN_VERSION:
      message_as_is("%s %s\n", PROGRAM_NAME, VIDEOTOOLS_VERSION);
      return EXIT_OK;
    case RUN_OPEN:
      report_open_failure(args.paths, *files, outcome.open, outcome.err);
      break;
    case RUN_NO_MEMORY:
      message("out of memory\n");
      break;
  }
  return EXIT_FAILURE_STATUS;
}

run_outcome parse_args(int argc, char** argv, run_args* args) {
  args->program = argc > 0 ? argv[0] : PROGRAM_NAME;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return {RUN_HELP, 0};
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    return {RUN_VERSION, 0};
  }
  if (argc < 4) return {RUN_USAGE, 0};
  read_stream_paths(argv[1], argv[2], &args->paths);
  args->mode = std::strtoll(argv[3], nullptr, 10);
  return {};
}

// Runs the filter between the open files. After a failed write to a regular
// file the output is cut back to the last unit whose line was printed, so
// that it holds exactly what was reported.
run_outcome filter_between(const run_args& args, const open_files& files, filter_state* fs) {
  int in = files.input_fd;
  int out = files.output_fd;
  int listing = report_fd;
  if (!filter_init(fs, byte_source{read_fd, &in}, byte_sink{write_fd, &out}, byte_sink{write_lines_fd, &listing},
                   args.mode)) {
    return {RUN_NO_MEMORY, 0};
  }
  fs->out.output_start = files.output_start;
  while (read_unit(fs) > 0) {
  }
  filter_flush(fs);
  if (fs->failure.kind == FAIL_WRITE_OUTPUT) cut_back_output(files, fs->out.reported_end);
  return {};
}

}  // namespace

int run_filter(int argc, char** argv) {
  start_stream_tool(PROGRAM_NAME);
  run_args args{};
  run_outcome outcome = parse_args(argc, argv, &args);
  open_files files{};
  if (outcome.failure != RUN_OK) return report(args, outcome, &files, nullptr);

  int err = 0;
  const open_status opened = open_stream_files(args.paths, &files, &err);
  if (opened != OPENED) return report(args, {RUN_OPEN, err, opened}, &files, nullptr);

  filter_state fs;
  outcome = filter_between(args, files, &fs);
  int status = report(args, outcome, &files, &fs);
  filter_release(&fs);
  // A close failure is reported only when nothing failed before it.
  if (!close_stream_files(args.paths, files, status == EXIT_OK)) status = EXIT_FAILURE_STATUS;
  return status;
}

}  // namespace naltoggle
