// The driver program: options, then the program's 20 arguments; the split,
// the engine and the join in turn. Also the two internal forms the engines
// start: "--run-chunk WORK K" (one chunk's task) and "--join WORK" (the join
// job of the scheduler engine).
#pragma once

namespace nephrun::chunks {

int chunks_main(int argc, char** argv);

}  // namespace nephrun::chunks
