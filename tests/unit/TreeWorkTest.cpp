#include "release/TreeWork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/WorkerPool.h"

namespace zolta {
namespace {

// The tasks' estimates that ran at one time, sampled as each task starts.
class Overlap {
 public:
  void run(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
      held_ += bytes;
      mostRunning_ = std::max(mostRunning_, running_);
      mostHeld_ = std::max(mostHeld_, held_);
    }
    // Long enough for the others to start if the budget let them.
    for (int i = 0; i < 500; ++i) std::this_thread::yield();
    std::lock_guard lock(mutex_);
    --running_;
    held_ -= bytes;
  }
  unsigned mostRunning() const { return mostRunning_; }
  std::size_t mostHeld() const { return mostHeld_; }

 private:
  std::mutex mutex_;
  unsigned running_ = 0, mostRunning_ = 0;
  std::size_t held_ = 0, mostHeld_ = 0;
};

struct Case {
  const char* name;
  std::size_t bytes;    // each task's estimate
  unsigned mostAtOnce;  // tasks that may run side by side
};

class TreeWorkAtSixtyFourCores : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { setReportedCores(64); }
  void TearDown() override { setReportedCores(0); }
};

// At 64 cores the workers stay at the constant, and what runs side by side stays within the memory budget; a
// task estimated beyond the whole budget still runs, alone.
TEST_P(TreeWorkAtSixtyFourCores, WorkersAndMemoryStayBounded) {
  const Case& given = GetParam();
  Overlap overlap;
  std::atomic<int> ran = 0;
  {
    TreeWork work;
    EXPECT_LE(work.workers(), TreeWork::maximumWorkers);
    for (int i = 0; i < 12; ++i) {
      work.submit(given.bytes, [&] {
        overlap.run(std::min(given.bytes, TreeWork::memoryBudget));
        ++ran;
      });
    }
    work.finish();
  }
  EXPECT_EQ(ran, 12);
  EXPECT_LE(overlap.mostRunning(), given.mostAtOnce);
  EXPECT_LE(overlap.mostHeld(), TreeWork::memoryBudget);
}

INSTANTIATE_TEST_SUITE_P(Estimates, TreeWorkAtSixtyFourCores,
                         testing::Values(Case{"SmallFiles", std::size_t{1} << 20, TreeWork::maximumWorkers},
                                         Case{"MoreThanHalfTheBudget", TreeWork::memoryBudget / 2 + 1, 1},
                                         Case{"BeyondTheBudget", 4 * TreeWork::memoryBudget, 1}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace zolta
