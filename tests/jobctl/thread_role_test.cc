// The role check on threads that nobody gave a role: a log line or any end of
// the run stops the process with the programming-error line (child
// processes, by death tests), and a role given for a while goes with its
// scope.
#include "jobctl/thread_role.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "jobctl/held_end.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"

namespace nephrun {
namespace {

// Runs call on a thread of its own, which has no role, and waits for it.
void on_a_thread_given_no_role(const std::function<void()>& call) {
  std::thread t(call);
  t.join();
}

TEST(ThreadRoleDeathTest, AThreadGivenNoRoleMayNeitherPrintNorEndTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string no_role = " on a thread given no role outside a held stage";
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"a log line", [] { log_line(" A LINE"); }},
      {"an end of the run", [] { xit("NEPHRUN", 0); }},
      {"an end of the run", [] { xit("NEPHRUN", -1); }},
      {"an end of the run", [] { fatal_error("0*** ERROR *** A LINE"); }},
      {"an end of the run", [] { abort_run(); }},
      {"an end of the run", [] { end_run_normally(); }},
      {"a release of held work", [] {
         HeldOutcome found;
         release(found);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(on_a_thread_given_no_role(c.call), "nephrun: programming error: " + std::string(c.what) + no_role);
  }
}

TEST(ThreadRoleDeathTest, ARoleGivenForAWhileGoesWithItsScope) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(this_thread_role(), ThreadRole::Committing);  // the tests' main gave it
  on_a_thread_given_no_role([] {
    EXPECT_EQ(this_thread_role(), ThreadRole::None);
    {
      const ScopedThreadRole library(ThreadRole::Committing);
      EXPECT_EQ(this_thread_role(), ThreadRole::Committing);
    }
    EXPECT_EQ(this_thread_role(), ThreadRole::None);
  });
  EXPECT_DEATH(on_a_thread_given_no_role([] {
                 { const ScopedThreadRole library(ThreadRole::Committing); }
                 log_line(" A LINE");
               }),
               "programming error: a log line on a thread given no role");
}

// A held stage keeps the lines and the end of a thread without a role as of
// any other: nothing is printed, nothing ends.
TEST(ThreadRole, AHoldingOnAThreadGivenNoRoleKeepsItsLineAndEnd) {
  HeldOutcome found;
  on_a_thread_given_no_role([&] {
    const HoldEnds hold(found);
    log_line(" HELD");
    try {
      xit("NEPHRUN", -3);
    } catch (const RunEndHeld&) {
    }
  });
  ASSERT_EQ(found.lines.size(), 1u);
  EXPECT_EQ(found.lines[0], " HELD");
  ASSERT_TRUE(std::holds_alternative<RoutineEnd>(found.end));
  EXPECT_EQ(std::get<RoutineEnd>(found.end).code, -3);
}

}  // namespace
}  // namespace nephrun
