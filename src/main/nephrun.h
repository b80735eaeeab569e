// The diagnostic run: set-up, the loop over saved steps and the row
// diagnostics. nephrun_main never returns: every end goes through xit.
#pragma once

namespace nephrun {

[[noreturn]] void nephrun_main(int argc, char** argv);

}  // namespace nephrun
