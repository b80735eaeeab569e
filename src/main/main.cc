/*
 * Hands the command line to nephrun_main, which does not return.
 */
#include "main/nephrun.h"

int main(int argc, char** argv) { nephrun::nephrun_main(argc, argv); }
