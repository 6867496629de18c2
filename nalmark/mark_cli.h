// The nalmark program: command line in, exit status out.
//
//   nalmark input output [AU:CODE ...]
//   nalmark input output strip
//   nalmark --list input
//
// Copies the Annex B byte stream `input` to `output` byte for byte, with a
// switch marker in front of each access unit named, or without any
// marker-shaped unit, and prints a line for each marker written or unit
// removed, on standard output (standard error when the stream goes to
// standard output); or lists the access units. The stream tools' runner
// (streamio/stream_tool.h) opens the files and reports how the run ended;
// markers for access units past the end of the stream end it with status 1
// (the stream is still written whole).
#pragma once

namespace nalmark {

int run_marker(int argc, char** argv);

}  // namespace nalmark
