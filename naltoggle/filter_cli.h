// The naltoggle program: command line in, exit status out.
//
//   naltoggle input output mode
//
// Runs the unit filter between the two files through the stream tools'
// runner (streamio/stream_tool.h), which opens them, refuses an output that
// is the input and prints the one message that says how the run ended,
// after the "nalu N, L bytes" lines. The lines and the messages go to
// standard output, or to standard error when the stream goes there.
#pragma once

namespace naltoggle {

int run_filter(int argc, char** argv);

}  // namespace naltoggle
