// The coordinate routines' entries that give their errors as values: the
// error is the end the printing routine takes, and the entries print nothing,
// end nothing and run on any thread.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "jobctl/banner.h"
#include "jobctl/namewords.h"
#include "log_capture.h"
#include "vcoord/vcoord.h"

namespace nephrun {
namespace {

using testing::TempDir;

// The outputs are sized by this count and kSh is declared with it, so raising it without adding
// values to kSh leaves trailing zeros as levels.
constexpr integer kLevels = 3;
const real kSh[kLevels] = {0.1, 0.5, 0.9};

// The outputs of one call, filled with a mark first.
struct Outputs {
  // The other arrays copy ach in their initialisers, so ach has to stay the first member. An array
  // a routine does not touch keeps -9.0, which lets the comparison notice an entry that writes
  // more or less than its routine.
  std::vector<real> ach = std::vector<real>(kLevels, -9.0), bch = ach, ah = ach, bh = ach, shb = ach;
  real value = -9.0;

  bool operator==(const Outputs& o) const {
    // Bit for bit: the values, the marks and any NaN alike.
    const auto same = [](const std::vector<real>& x, const std::vector<real>& y) {
      // The byte count comes from x alone, so both vectors must have the same length; here each
      // holds kLevels values. Unlike ==, this tells 0.0 from -0.0.
      return std::memcmp(x.data(), y.data(), x.size() * sizeof(real)) == 0;
    };
    return same(ach, o.ach) && same(bch, o.bch) && same(ah, o.ah) && same(bh, o.bh) && same(shb, o.shb) &&
           std::memcmp(&value, &o.value, sizeof value) == 0;
  }
};

// One call of a routine both ways: the entry that gives its error, and the
// routine of the program that prints and ends.
struct Call {
  const char* what;
  // An empty status means success; a held one carries the end and its message.
  std::function<CoordStatus(Outputs&)> entry;
  std::function<void(Outputs&)> routine;
};

Call sigloc_call(integer lay, const char* icoord, real ptoit) {
  // Both lambdas outlive this function, so they capture by value. For icoord that copies just the
  // pointer, so callers must pass text that lives on, such as a literal.
  return {"sigloc", [=](Outputs& o) {
            return try_sigloc(o.ach.data(), o.bch.data(), o.ah.data(), o.bh.data(), kSh, o.shb.data(), kLevels, lay,
                              nc4to8(icoord), ptoit);
          },
          [=](Outputs& o) {
            sigloc(o.ach.data(), o.bch.data(), o.ah.data(), o.bh.data(), kSh, o.shb.data(), kLevels, lay,
                   nc4to8(icoord), ptoit);
          }};
}

Call coordab_call(const char* icoord, real ptoit) {
  // kSh serves as the eta values here. The call fills ach and bch and leaves the other outputs at
  // their marks.
  return {"coordab",
          [=](Outputs& o) { return try_coordab(o.ach.data(), o.bch.data(), kLevels, kSh, nc4to8(icoord), ptoit); },
          [=](Outputs& o) { coordab(o.ach.data(), o.bch.data(), kLevels, kSh, nc4to8(icoord), ptoit); }};
}

Call lvdcode_call(integer code) {
  return {"lvdcode_value", [=](Outputs& o) { return try_lvdcode_value(code, o.value); },
          [=](Outputs& o) { o.value = lvdcode_value(code); }};
}

TEST(CoordErrorsDeathTest, TheErrorIsTheLastLineAndTheEndOfTheRoutine) {
  struct Case {
    Call call;
    HeldEnd end;
  };
  // The lower-case "et10" is handed to sigloc with a valid rule, yet the end expected is named
  // COORDAB: the error comes from the inner routine and keeps its name.
  const std::vector<Case> cases = {
      {coordab_call("ET17", 100.0), RoutineEnd{"COORDAB", -1}},
      {coordab_call("SIG ", 0.0), RoutineEnd{"COORDAB", -1}},
      {sigloc_call(5, " ETA", 100.0), RoutineEnd{"SIGLOC", -1}},
      {sigloc_call(-1, " SIG", 0.0), RoutineEnd{"SIGLOC", -1}},
      {sigloc_call(0, "et10", 100.0), RoutineEnd{"COORDAB", -1}},
      {lvdcode_call(-98000), ErrorLineEnd{}},
      {lvdcode_call(-123456789), ErrorLineEnd{}},
  };
  for (const Case& c : cases) {
    Outputs o;
    const CoordStatus error = c.call.entry(o);
    ASSERT_TRUE(error.has_value()) << c.call.what;
    // This must be an ASSERT: with a different alternative held, the std::get calls below would
    // throw.
    ASSERT_EQ(error->end.index(), c.end.index()) << c.call.what;
    if (const auto* want = std::get_if<RoutineEnd>(&c.end)) {
      const auto& got = std::get<RoutineEnd>(error->end);
      EXPECT_EQ(got.name, want->name) << c.call.what;
      EXPECT_EQ(got.code, want->code) << c.call.what;
      EXPECT_EQ(error->message(), xit_banner(want->name, want->code));
    } else {
      EXPECT_EQ(error->message(), std::get<ErrorLineEnd>(error->end).line);
      EXPECT_EQ(error->message().rfind("0*** ERROR *** LVDCODE: ", 0), 0u) << error->message();
    }

    TempDir dir;
    const std::string log = dir.file("log");
    // The routine aborts in a child process, so its outputs are lost and the log file is what the
    // parent can examine.
    EXPECT_EXIT(
        {
          testing::bind_log(log);
          Outputs ended;
          c.call.routine(ended);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    const std::vector<std::string> lines = testing::split_lines(testing::read_file(log));
    ASSERT_FALSE(lines.empty()) << c.call.what;
    // Comparing the last line alone leaves the routine free to print other lines before it ends.
    EXPECT_EQ(lines.back(), error->message()) << c.call.what;
  }
}

// The calls that succeed, and some that fail, for the tests below.
std::vector<Call> calls() {
  std::vector<Call> all;
  // This gives 5 rules x 5 coordinates = 25 sigloc calls, then 3 coordab and 4 lvdcode calls. Each
  // must succeed, because the next test expects no error from any of them.
  for (integer lay = 0; lay <= 4; ++lay) {
    for (const char* icoord : {" SIG", "ET10", " ETA", "ET15", "ET16"}) all.push_back(sigloc_call(lay, icoord, 720.0));
  }
  for (const char* icoord : {" SIG", " ETA", "ET16"}) all.push_back(coordab_call(icoord, 1.0e-10));
  for (integer code : {integer{995}, integer{-1005}, integer{-97999}, integer{0}}) all.push_back(lvdcode_call(code));
  return all;
}

TEST(CoordErrors, EntriesComputeWhatTheRoutinesDoAndPrintNothing) {
  for (const Call& c : calls()) {
    Outputs by_entry, by_routine;
    TempDir dir;
    CoordStatus error;
    const std::vector<std::string> printed = testing::logged_lines(dir, [&] { error = c.entry(by_entry); });
    EXPECT_FALSE(error.has_value()) << c.what << ": " << error->message();
    EXPECT_TRUE(printed.empty()) << c.what;
    TempDir other;
    testing::logged_lines(other, [&] { c.routine(by_routine); });
    EXPECT_TRUE(by_entry == by_routine) << c.what;
  }
}

// A thread given no role stops the process on a log line or an end of the
// run, so the entries' threads finishing is itself part of the test.
TEST(CoordErrors, EntriesRunOnManyThreadsAtOnceWithTheResultsOfOne) {
  std::vector<Call> all = calls();
  // Three failing calls join the list, so error messages are compared across threads as well as
  // values.
  all.push_back(sigloc_call(7, " ETA", 100.0));
  all.push_back(coordab_call("ET17", 100.0));
  all.push_back(lvdcode_call(-98000));

  std::vector<Outputs> alone(all.size());
  std::vector<std::string> alone_errors(all.size());
  // The single-threaded results are the reference. A call that succeeds leaves its message empty.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (const CoordStatus e = all[i].entry(alone[i])) alone_errors[i] = e->message();
  }

  constexpr int kThreads = 8;
  // All storage is sized before the threads start, and thread t writes only to row t, so the
  // threads need no lock.
  std::vector<std::vector<Outputs>> together(kThreads, std::vector<Outputs>(all.size()));
  std::vector<std::vector<std::string>> together_errors(kThreads, std::vector<std::string>(all.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < all.size(); ++i) {
          // The outputs are reset in every round, so the final check sees the last one. Messages
          // are not cleared, so an unexpected error in an earlier round still shows.
          together[t][i] = Outputs{};
          if (const CoordStatus e = all[i].entry(together[t][i])) together_errors[t][i] = e->message();
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_TRUE(together[t][i] == alone[i]) << all[i].what << " on thread " << t;
      EXPECT_EQ(together_errors[t][i], alone_errors[i]) << all[i].what << " on thread " << t;
    }
  }
}

}  // namespace
}  // namespace nephrun
