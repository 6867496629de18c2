// The nalmark program: command line in, exit status out.
//
//   nalmark [--strict] [--codec h264|h265] input output [AU:CODE ...]
//   nalmark [--strict] [--codec h264|h265] input output keep RANGE ...
//   nalmark [--strict] [--codec h264|h265] input output strip
//   nalmark [--codec h264|h265] --list input
//
// Copies the H.264 or H.265 Annex B byte stream `input` to `output` byte
// for byte, with a switch marker in front of each access unit named, or
// only the access units of the ranges (with a copy of each parameter set
// that only a dropped access unit sent), or without any marker-shaped
// unit, and prints a line for each marker written, copy sent again or
// unit removed, on standard output (standard error when the stream goes to
// standard output); or lists the access units. --codec reads the stream as
// the codec named rather than as its first units look. The stream tools'
// runner (streamio/stream_tool.h) opens the files and reports how the run
// ended; nalmark's own messages (the totals, the cut warnings) follow.
// Markers for access units past the end of the stream, or ranges past it,
// end it with status 1 (the output is still written whole). --strict
// (before or after --codec; with --list it changes nothing) makes a run
// that would exit 0 exit EXIT_PICTURES_DIFFER when a warning it printed
// said that the output will show other pictures than those asked for.
#pragma once

namespace nalmark {

// --strict's status: the output is written whole, but pictures of it break,
// go missing or come in excess (a cut warning), or a range asked for ends
// past the stream's end. A failure's status 1 wins over it.
constexpr int EXIT_PICTURES_DIFFER = 3;

int run_marker(int argc, char** argv);

}  // namespace nalmark
