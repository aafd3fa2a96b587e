/*
 * Tests waitForParent without real time or a real client: the probe, the clock and the pause are
 * all passed in as functions. FakeTime moves its clock only in pauses, so the number of pauses
 * tells exactly how long the wait lasted. outcome turns a normal return or an Error into a string
 * to compare.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "handoff/OldClientWatch.h"
#include "platform/Error.h"

namespace zolta {
namespace {

const std::string timedOut = "旧客户端尚未退出，更新已停止。请等待任务保存并正常退出后重试。";

// A clock that advances only when the wait pauses, counting clock readings and pauses.
struct FakeTime {
  // Not zero, so a deadline that forgot to add the starting time would show up.
  double now = 100;
  int readings = 0;
  int pauses = 0;
  Clock clock() {
    // Captures this, so the FakeTime must outlive the wait that uses it.
    return [this] {
      ++readings;
      return now;
    };
  }
  Pause pause() {
    return [this](double seconds) {
      EXPECT_DOUBLE_EQ(seconds, 0.2);
      ++pauses;
      now += seconds;
    };
  }
};

const UpdateRequest request{"/Applications/ZoltaNext.app", 4242, "/tmp/p/permit", "x", std::nullopt};

std::string outcome(const std::function<void()>& wait) {
  try {
    wait();
    return "returned";
  } catch (const Error& error) {
    return error.description();
  }
}

TEST(WaitForParent, ClientGoneAtFirstProbeReturnsAfterOneReadingAndNoPause) {
  FakeTime time;
  EXPECT_EQ(outcome([&] {
              waitForParent(
                  request, 120, [](const UpdateRequest&) { return false; }, time.clock(), time.pause());
            }),
            "returned");
  EXPECT_EQ(time.readings, 1);
  EXPECT_EQ(time.pauses, 0);
}

TEST(WaitForParent, AlwaysRunningTimesOutAfterFivePausesOfASecond) {
  FakeTime time;
  EXPECT_EQ(outcome([&] {
              waitForParent(
                  request, 1, [](const UpdateRequest&) { return true; }, time.clock(), time.pause());
            }),
            timedOut);
  // 5 x 0.2 seconds reach the timeout of 1.
  EXPECT_EQ(time.pauses, 5);
}

TEST(WaitForParent, ZeroTimeoutFailsRightAfterTheFirstProbe) {
  FakeTime time;
  int probes = 0;
  EXPECT_EQ(outcome([&] {
              waitForParent(
                  request, 0,
                  [&](const UpdateRequest&) {
                    ++probes;
                    return true;
                  },
                  time.clock(), time.pause());
            }),
            timedOut);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(time.pauses, 0);
}

TEST(WaitForParent, ClientGoneAtTheDeadlineIsNotATimeout) {
  FakeTime time;
  int probes = 0;
  // Gone on the probe that follows the fifth pause, exactly when the deadline is reached.
  EXPECT_EQ(outcome([&] {
              waitForParent(
                  request, 1, [&](const UpdateRequest&) { return ++probes <= 5; }, time.clock(),
                  time.pause());
            }),
            "returned");
}

TEST(WaitForParent, AFailingCheckEndsTheWaitWithItsFailure) {
  FakeTime time;
  int probes = 0;
  EXPECT_EQ(outcome([&] {
              waitForParent(
                  request, 120,
                  [&](const UpdateRequest&) -> bool {
                    // Two probes, each with its pause, come before the third one throws; its
                    // message must arrive unchanged.
                    if (++probes == 3) throw failure("更新许可已撤销，请从客户端重新发起更新。");
                    return true;
                  },
                  time.clock(), time.pause());
            }),
            "更新许可已撤销，请从客户端重新发起更新。");
  EXPECT_EQ(time.pauses, 2);
}

TEST(WaitForParent, ANotANumberClockCountsAsTheDeadlineReached) {
  int pauses = 0;
  EXPECT_EQ(outcome([&] {
              // Every ordered comparison with NaN is false, so a loop that stopped only once now
              // >= deadline would never end.
              waitForParent(
                  request, 120, [](const UpdateRequest&) { return true; }, [] { return std::nan(""); },
                  [&](double) { ++pauses; });
            }),
            timedOut);
  EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace zolta
