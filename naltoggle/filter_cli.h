// The naltoggle program: command line in, exit status out.
//
//   naltoggle input output mode
//
// Opens the two files, refuses an output that is the input, runs the unit
// filter over them and prints the one message that says how the run ended,
// after the "nalu N, L bytes" lines. All messages go to standard output.
#pragma once

namespace naltoggle {

// Exit statuses: 0 after a complete run or a stream that breaks the start
// code rules (the message says so), 1 for a usage error or a failed open,
// read, write or close.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_STATUS = 1;

int run_filter(int argc, char** argv);

}  // namespace naltoggle
