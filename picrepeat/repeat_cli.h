// The picrepeat program: command line in, exit status out.
//
//   picrepeat input output width height frm dup
//
// Opens the two files, refuses an output that is the input, runs the frame
// repeater over them and prints the one message that says how the run
// ended, on standard output, or on standard error when the frames go there.
#pragma once

namespace picrepeat {

// Exit statuses: 0 after a complete run, 1 after the usage text, a refused
// size, a short input or a failed open, read, write or close; 128 plus the
// signal's number after a run that SIGINT, SIGTERM or SIGHUP stopped.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_STATUS = 1;

int run_repeater(int argc, char** argv);

// Puts stand-ins on a closed standard output and standard error: the copy
// of reserve_standard_streams in streamio/descriptors.cc, which says why.
void reserve_standard_streams();

}  // namespace picrepeat
