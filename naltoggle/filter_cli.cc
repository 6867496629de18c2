#include "filter_cli.h"

#include "stream_tool.h"
#include "unit_filter.h"

namespace naltoggle {

using namespace annexb;
using namespace streamio;

namespace {

struct filter_args {
  long long mode;
};

parse_result parse_args(void* ctx, int argc, char** argv, stream_run* run) {
  // The mode is read from argv[3], so argc must be at least 4; arguments after it are not looked
  // at here.
  if (argc < 4) return PARSE_USAGE;
  read_stream_paths(argv[1], argv[2], &run->paths, &run->report, &run->listing_fd);
  static_cast<filter_args*>(ctx)->mode = read_number_as_atoi(run->report, "mode", argv[3]);
  return PARSE_RUN;
}

// Runs the filter between the open files.
core_outcome filter_between(void* ctx, stream_run* run) {
  filter_state fs;
  core_outcome outcome{};
  if (filter_init(&fs, input_source(run), output_sink(run), listing_sink(run), static_cast<const filter_args*>(ctx)->mode)) {
    while (read_unit(&fs) > 0) {
    }
    filter_flush(&fs);
    outcome = core_ran(fs.failure, fs.scan, fs.out);
  }
  filter_release(&fs);
  return outcome;
}

const char* const USAGE_OPERANDS[] = {"input output mode", nullptr};

const char* const HELP = "Copies the NAL units of the H.264 Annex B byte stream input to output while the\n"
                         "switch markers in the stream allow it, and prints \"nalu N, L bytes\" for each\n"
                         "unit written.\n"
                         "  input          the stream: a file, a pipe, or - for standard input\n"
                         "  output         the new stream, created or truncated, or - for standard output\n"
                         "                 (the unit lines then go to standard error)\n"
                         "  mode           1: a marker with switch code 0x55 turns copying on for the\n"
                         "                 rest of the stream; any other number: it turns copying off\n"
                         "  -h, --help     this text\n"
                         "  -V, --version  the version\n"
                         "A marker is 00 00 01 26 1C 01 code 80: code 0xA0 turns copying on, others off.\n"
                         "Examples:\n"
                         "  naltoggle camera.264 cut.264 0\n"
                         "      cut a stream at its switch markers\n"
                         "  nalmark camera.264 - 100-199:off | naltoggle - cut.264 0\n"
                         "      mark access units 100 to 199 off, then cut them out\n"
                         "  naltoggle camera.264 /dev/null 0 | wc -l\n"
                         "      count the units of a stream\n";

const stream_tool NALTOGGLE = {
    "naltoggle",
    true,
    false,
    USAGE_OPERANDS,
    HELP,
    "can't read start code\n",
    "no Start Code at the begin of the NALU, return -1\n",
    nullptr,
    parse_args,
    filter_between,
};

}  // namespace

int run_filter(int argc, char** argv) {
  filter_args args{};
  return run_stream_tool(NALTOGGLE, &args, argc, argv);
}

}  // namespace naltoggle
