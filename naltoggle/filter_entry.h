// The naltoggle program: command line in, exit status out.
//
//   naltoggle input output mode
//
// Copies the NAL units of the Annex B byte stream `input` to `output` while
// the switch markers in the stream allow it, and prints "nalu N, L bytes"
// for every unit written. All messages go to standard output.
#pragma once

namespace naltoggle {

// Exit statuses: 0 after a complete run or a stream that breaks the start
// code rules (the message says so), 1 for a usage error or a failed open,
// read, write or close.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_STATUS = 1;

int run_filter(int argc, char** argv);

}  // namespace naltoggle
