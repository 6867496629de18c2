#include "mark_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mark_args.h"
#include "marker.h"
#include "stream_files.h"
#include "version.h"

namespace nalmark {

using namespace annexb;

namespace {

constexpr const char* PROGRAM_NAME = "nalmark";

// What ended a run besides the marker's own failures, with what its message
// names. One record, so that the one report() prints every message.
enum run_failure {
  RUN_OK,  // the run went to its end; the mark state says how it ended
  RUN_USAGE,
  RUN_BAD_PAIR,  // a pair that does not parse: named, then the usage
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
  mark_mode mode;
  std::vector<marker_request> requests;
  const char* bad_pair;  // with RUN_BAD_PAIR
};

// What the run found that the user should know, though it succeeded: a
// stream read by the short rule, the totals of --list, and cuts that will
// not decode cleanly.
void report_findings(const run_args& args, const mark_state& ms) {
  if (ms.fell_back) {
    message("%s: slices refer to parameter sets the stream does not hold (cut from another stream?); its access "
            "units are found by first_mb_in_slice alone\n",
            args.paths.input_name);
  }
  if (ms.mode == MODE_LIST) {
    message("%s holds %llu access units: %llu frames, %llu top and %llu bottom fields, %llu IDR pictures\n",
            args.paths.input_name, static_cast<unsigned long long>(ms.access_units),
            static_cast<unsigned long long>(ms.frames), static_cast<unsigned long long>(ms.top_fields),
            static_cast<unsigned long long>(ms.bottom_fields), static_cast<unsigned long long>(ms.idr_pictures));
  }
  if (ms.warned[WARN_NO_CLEAN_START]) {
    message("warning: naltoggle mode %d keeps access unit %llu after a cut, which is no IDR picture and has no "
            "recovery point: it will not decode until the next IDR picture\n",
            ms.warned_mode[WARN_NO_CLEAN_START], static_cast<unsigned long long>(ms.warned_at[WARN_NO_CLEAN_START]));
  }
  if (ms.warned[WARN_PARAMETERS_DROPPED]) {
    message("warning: naltoggle mode %d keeps access unit %llu, whose SPS or PPS was last sent in an access unit "
            "it drops: it will not decode\n",
            ms.warned_mode[WARN_PARAMETERS_DROPPED],
            static_cast<unsigned long long>(ms.warned_at[WARN_PARAMETERS_DROPPED]));
  }
  if (ms.warned[WARN_FIELD_PAIR_SPLIT]) {
    message("warning: the marker before access unit %llu splits a field pair (access units %llu and %llu)\n",
            static_cast<unsigned long long>(ms.warned_at[WARN_FIELD_PAIR_SPLIT]),
            static_cast<unsigned long long>(ms.warned_at[WARN_FIELD_PAIR_SPLIT] - 1),
            static_cast<unsigned long long>(ms.warned_at[WARN_FIELD_PAIR_SPLIT]));
  }
}

int report_mark(const run_args& args, const mark_state& ms) {
  switch (ms.failure.kind) {
    case FAIL_NONE:
    case FAIL_NO_MEMORY:  // only naltoggle's filter sets bytes aside
      break;
    case FAIL_CANT_READ_START_CODE:
    case FAIL_NO_START_CODE:
      report_not_annex_b(args.paths, classify_scanned_input(ms.scan));
      return EXIT_FAILURE_STATUS;
    case FAIL_NOT_H264:
      message("%s looks like an H.265 stream; nalmark reads H.264\n", args.paths.input_name);
      return EXIT_FAILURE_STATUS;
    case FAIL_LOOKAHEAD_FULL:
      message("%s holds more than %zu MiB of units between two pictures (at nalu %llu); nalmark cannot tell "
              "where the access unit begins\n",
              args.paths.input_name, HELD_BYTES_MAX >> 20, static_cast<unsigned long long>(ms.unit_count - 1));
      return EXIT_FAILURE_STATUS;
    case FAIL_READ:
      message("can't read %s: %s\n", args.paths.input_name, std::strerror(ms.failure.err));
      return EXIT_FAILURE_STATUS;
    case FAIL_WRITE_OUTPUT:
      report_write_failure(args.paths, ms.failure.err);
      return EXIT_FAILURE_STATUS;
  }
  if (ms.next_request < ms.request_count) {
    // Each pair once, though a range stands for two markers.
    std::string missing;
    std::vector<const char*> named;
    for (size_t r = ms.next_request; r < ms.request_count; r++) {
      const char* text = ms.requests[r].text;
      if (std::find(named.begin(), named.end(), text) != named.end()) continue;
      missing += named.empty() ? "" : ", ";
      missing += text;
      named.push_back(text);
    }
    message("%s holds %llu access units; markers not placed: %s\n", args.paths.input_name,
            static_cast<unsigned long long>(ms.access_units), missing.c_str());
    return EXIT_FAILURE_STATUS;
  }
  report_findings(args, ms);
  return report_listing_failure(ms.out.listing_errno, ms.mode == MODE_LIST ? STDOUT_FILENO : report_fd) ? EXIT_FAILURE_STATUS : EXIT_OK;
}

int report(const run_args& args, const run_outcome& outcome, const open_files* files, const mark_state* ms) {
  switch (outcome.failure) {
    case RUN_OK:
      return report_mark(args, *ms);
    case RUN_BAD_PAIR:
      message("bad pair '%s'\n", args.bad_pair);
      [[fallthrough]];
    case RUN_USAGE:
      message_as_is("usage: %s input output [au:code ...]\n       %s input output strip\n       %s --list input\n",
                    args.program, args.program, args.program);
      break;
    case RUN_HELP:
      message_as_is("usage: %s input output [au:code ...]\n       %s input output strip\n       %s --list input\n"
                    "       %s -h | --help | -V | --version\n"
                    "Copies the H.264 Annex B byte stream input to output byte for byte, with a\n"
                    "switch marker (00 00 01 26 1C 01 code 80) in front of each access unit named,\n"
                    "or, with strip, without any marker-shaped unit; with --list, writes a line\n"
                    "per access unit (H.264 7.4.1.2.4, in decode order) to standard output.\n"
                    "  input          the stream: a file, a pipe, or - for standard input\n"
                    "  output         the new stream, created or truncated, or - for standard output\n"
                    "                 (the lines then go to standard error)\n"
                    "  au             an access unit, counted from 0 in stream order\n"
                    "  code           on (0xA0), off (0x00), latch (0x55), in any case, or a byte\n"
                    "                 in hex (0x12)\n"
                    "  first-last:off access units first to last cut out: first:off, then an on\n"
                    "                 marker before last + 1\n"
                    "  -h, --help     this text\n"
                    "  -V, --version  the version\n",
                    args.program, args.program, args.program, args.program);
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

// Reads the arguments; pairs that do not parse are refused here, before
// any file is opened or created.
run_outcome parse_args(int argc, char** argv, run_args* args) {
  args->program = argc > 0 ? argv[0] : PROGRAM_NAME;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return {RUN_HELP, 0};
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    return {RUN_VERSION, 0};
  }
  if (argc == 3 && std::strcmp(argv[1], "--list") == 0) {
    // Only the input is read; the access units are listed on standard output.
    read_stream_paths(argv[2], "/dev/null", &args->paths);
    args->mode = MODE_LIST;
    return {};
  }
  if (argc < 3) return {RUN_USAGE, 0};
  read_stream_paths(argv[1], argv[2], &args->paths);
  args->mode = argc == 4 && std::strcmp(argv[3], "strip") == 0 ? MODE_STRIP : MODE_MARK;
  if (args->mode == MODE_MARK && !parse_marker_requests(argv + 3, argc - 3, &args->requests, &args->bad_pair)) {
    return {RUN_BAD_PAIR, 0};
  }
  return {};
}

// Marks or strips between the open files. After a failed write to a
// regular file the output is cut back to the end of the last whole unit
// written, so that it holds only whole units and the markers listed.
run_outcome mark_between(const run_args& args, const open_files& files, mark_state* ms) {
  int in = files.input_fd;
  int out = files.output_fd;
  int listing = report_fd;
  // --list: the table alone on standard output, every message on standard
  // error.
  if (args.mode == MODE_LIST) report_fd = STDERR_FILENO;
  if (!mark_init(ms, byte_source{read_fd, &in}, byte_sink{write_fd, &out}, byte_sink{write_lines_fd, &listing}, args.mode,
                 args.requests.data(), args.requests.size())) {
    return {RUN_NO_MEMORY, 0};
  }
  ms->out.output_start = files.output_start;
  mark_stream(ms);
  if (ms->failure.kind == FAIL_WRITE_OUTPUT) cut_back_output(files, ms->out.reported_end);
  return {};
}

}  // namespace

int run_marker(int argc, char** argv) {
  start_stream_tool(PROGRAM_NAME);
  run_args args{};
  run_outcome outcome = parse_args(argc, argv, &args);
  open_files files{};
  if (outcome.failure != RUN_OK) return report(args, outcome, &files, nullptr);

  int err = 0;
  const open_status opened = open_stream_files(args.paths, &files, &err);
  if (opened != OPENED) return report(args, {RUN_OPEN, err, opened}, &files, nullptr);

  mark_state ms;
  outcome = mark_between(args, files, &ms);
  int status = report(args, outcome, &files, &ms);
  mark_release(&ms);
  // A close failure is reported only when nothing failed before it.
  if (!close_stream_files(args.paths, files, status == EXIT_OK)) status = EXIT_FAILURE_STATUS;
  return status;
}

}  // namespace nalmark
