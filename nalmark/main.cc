/*
 * Hands the command line to run_marker and exits with its result.
 */
#include "mark_cli.h"

int main(int argc, char** argv) { return nalmark::run_marker(argc, argv); }
