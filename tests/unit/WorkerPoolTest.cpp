#include "platform/WorkerPool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace zolta {
namespace {

// Sets the reported core count for one test and gives back the machine's after.
class ReportedCores {
 public:
  explicit ReportedCores(unsigned cores) { setReportedCores(cores); }
  ~ReportedCores() { setReportedCores(0); }
};

// A gate that tasks wait at until it opens.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(WorkerPool, StartsOneThreadPerCoreUpToItsCap) {
  struct Case {
    unsigned cores;
    unsigned wanted;
    unsigned threads;
  };
  for (const Case& c : {Case{64, WorkerPool::maximumWorkers, WorkerPool::maximumWorkers},
                        Case{64, 100, WorkerPool::maximumWorkers}, Case{6, WorkerPool::maximumWorkers, 6},
                        Case{64, 1, 1}, Case{1, WorkerPool::maximumWorkers, 1}, Case{64, 0, 0}}) {
    ReportedCores cores(c.cores);
    WorkerPool pool(c.wanted);
    EXPECT_EQ(pool.threads(), c.threads) << c.cores << " cores, " << c.wanted << " wanted";
    EXPECT_EQ(pool.lanes(), std::max(1u, c.threads));
  }
}

TEST(WorkerPool, RunsEveryTaskOnceEachLaneOnOneThreadAtATime) {
  ReportedCores cores(64);
  WorkerPool pool;
  std::vector<std::atomic<int>> runs(1000);
  std::vector<std::atomic<int>> busy(pool.lanes());
  std::atomic<bool> laneShared = false;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    pool.submit([&, i](unsigned lane) {
      if (busy[lane]++ != 0) laneShared = true;
      ++runs[i];
      --busy[lane];
    });
  }
  pool.finish();
  for (const auto& run : runs) EXPECT_EQ(run, 1);
  EXPECT_FALSE(laneShared);
}

// Whether the thread `tid` of this process sleeps (waits on a lock or a condition).
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto end = text.rfind(')');
  return end != std::string::npos && text.size() > end + 2 && text[end + 2] == 'S';
}

// Submits `tasks` tasks that wait at a closed gate, from a thread of its own, and returns how many were
// submitted when that thread had either submitted them all or stopped to wait; then opens the gate.
int submittedBeforeWaiting(WorkerPool& pool, int tasks, int expected) {
  Gate gate;
  std::atomic<int> submitted = 0;
  std::atomic<pid_t> tid = 0;
  std::atomic<bool> done = false;
  std::thread owner([&] {
    tid = ::gettid();
    for (int i = 0; i < tasks; ++i) {
      pool.submit([&](unsigned) { gate.wait(); });
      ++submitted;
    }
    done = true;
  });
  while (!done && !(submitted >= expected && sleeping(tid))) std::this_thread::yield();
  const int seen = submitted;
  gate.open();
  owner.join();
  pool.finish();
  return seen;
}

// The queue holds at most its limit: with every worker busy and the queue full, the next submission waits.
TEST(WorkerPool, TheSubmitterWaitsWhileTheQueueIsFull) {
  ReportedCores cores(64);
  WorkerPool pool(2, 3);
  ASSERT_EQ(pool.threads(), 2u);
  // Two running, three waiting: the sixth is not queued.
  EXPECT_EQ(submittedBeforeWaiting(pool, 6, 5), 5);
}

TEST(WorkerPool, TheLimitsAreConstantsNotTheCoreCount) {
  ReportedCores cores(1024);
  WorkerPool pool(1024, 1024);
  EXPECT_EQ(pool.threads(), WorkerPool::maximumWorkers);
  const auto most = static_cast<int>(WorkerPool::maximumWorkers + WorkerPool::maximumQueued);
  EXPECT_EQ(submittedBeforeWaiting(pool, most + 1, most), most);
}

TEST(WorkerPool, FinishThrowsTheFirstEscapedExceptionAfterEveryTaskRan) {
  // One worker runs the tasks in the order queued, so which escapes first is known.
  for (unsigned wanted : {0u, 1u}) {
    WorkerPool pool(wanted);
    std::atomic<int> ran = 0;
    pool.submit([](unsigned) { throw std::runtime_error("first"); });
    for (int i = 0; i < 10; ++i) pool.submit([&](unsigned) { ++ran; });
    pool.submit([](unsigned) { throw std::runtime_error("second"); });
    try {
      pool.finish();
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(ran, 10);
  }
}

// An ordinary user at the limit of its processes and threads gets no worker: each task runs at once on the
// calling thread, in lane 0, and the pool never fails for it.
TEST(WorkerPool, WithNoThreadToSpareTheCallingThreadRunsEachTask) {
  const std::string outcome = test::runAsUnprivileged([]() -> std::string {
    const struct rlimit none { 0, 0 };
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "no limit set";
    setReportedCores(64);
    WorkerPool pool;
    std::string seen =
        std::to_string(pool.threads()) + " threads, " + std::to_string(pool.lanes()) + " lane;";
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 3; ++i) {
      pool.submit([&, i](unsigned lane) {
        seen += " task " + std::to_string(i) + " in lane " + std::to_string(lane) +
                (std::this_thread::get_id() == caller ? " here" : " elsewhere");
      });
      seen += ";";
    }
    pool.finish();
    return seen;
  });
  EXPECT_EQ(outcome,
            "0 threads, 1 lane; task 0 in lane 0 here; task 1 in lane 0 here; task 2 in lane 0 here;");
}

TEST(WorkerPool, ReportsTheMachinesCoresUnlessSet) {
  EXPECT_EQ(reportedCores(), std::max(1u, std::thread::hardware_concurrency()));
  {
    ReportedCores cores(64);
    EXPECT_EQ(reportedCores(), 64u);
  }
  EXPECT_EQ(reportedCores(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace zolta
