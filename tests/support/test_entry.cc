// The tests' main: the thread that runs the tests is the committing thread
// of the code they call, as the program's main thread is the program's.
// Threads that a test starts have no role until the test gives them one.
#include <gtest/gtest.h>

#include "jobctl/thread_role.h"

int main(int argc, char** argv) {
  nephrun::set_this_thread_role(nephrun::ThreadRole::Committing);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
