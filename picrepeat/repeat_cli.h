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
// size, a short input or a failed open, read, write or close.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_STATUS = 1;

int run_repeater(int argc, char** argv);

// Gives a closed standard output or standard error a stand-in descriptor
// that cannot be written, so that no file the program opens later takes
// descriptor 1 or 2 and receives the messages. A path that reopens a
// stand-in (/dev/stdout, /dev/fd/1) is refused as if the descriptor were
// closed.
void reserve_standard_streams();

}  // namespace picrepeat
