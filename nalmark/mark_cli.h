// The nalmark program: command line in, exit status out.
//
//   nalmark input output [AU:CODE ...]
//   nalmark input output strip
//
// Copies the Annex B byte stream `input` to `output` byte for byte, with a
// switch marker in front of each access unit named, or without any
// marker-shaped unit, and prints a line for each marker written or unit
// removed, on standard output (standard error when the stream goes to
// standard output).
#pragma once

namespace nalmark {

// Exit statuses: 0 after a complete run, 1 for a usage error, an input that
// is no Annex B stream, markers for access units past the end of the stream
// (the stream is still written whole), or a failed open, read, write or
// close.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_STATUS = 1;

int run_marker(int argc, char** argv);

}  // namespace nalmark
