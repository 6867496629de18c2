// The naltoggle program: command line in, exit status out.
//
//   naltoggle input output mode
//
// Opens the two files, refuses an output that is the input, runs the unit
// filter over them and prints the one message that says how the run ended,
// after the "nalu N, L bytes" lines. The lines and the messages go to
// standard output, or to standard error when the stream goes there.
#pragma once

namespace naltoggle {

// Exit statuses: 0 after a complete run (also when the listing's reader
// left early), 1 for a usage error, a stream that breaks the start code
// rules, or a failed open, read, write or close.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_STATUS = 1;

int run_filter(int argc, char** argv);

}  // namespace naltoggle
