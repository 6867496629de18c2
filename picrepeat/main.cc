/*
 * Hands the command line to run_repeater, whose result becomes the exit status.
 */
#include "repeat_cli.h"

int main(int argc, char** argv) { return picrepeat::run_repeater(argc, argv); }
