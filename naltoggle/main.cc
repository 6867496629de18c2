/*
 * Process entry point; the exit status is what run_filter returns.
 */
#include "filter_cli.h"

int main(int argc, char** argv) { return naltoggle::run_filter(argc, argv); }
