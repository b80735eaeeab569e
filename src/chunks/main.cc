/*
 * Passes the command line on and returns chunks_main's result as exit status.
 */
#include "chunks/driver.h"

int main(int argc, char** argv) { return nephrun::chunks::chunks_main(argc, argv); }
