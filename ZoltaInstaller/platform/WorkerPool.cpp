/*
 * Runs submitted tasks on a few threads that share one queue under one mutex. The submitter sleeps
 * while the queue is full and workers sleep while it is empty, each woken by the other side. The
 * first exception of a task is kept until finish() has joined the workers and rethrows it; later
 * tasks still run.
 */
#include "platform/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace zolta {
namespace {

std::atomic<unsigned> coresSet = 0;

}  // namespace

unsigned reportedCores() {
  const unsigned set = coresSet.load();
  return set != 0 ? set : std::max(1u, std::thread::hardware_concurrency());
}

void setReportedCores(unsigned cores) {
  coresSet.store(cores);
}

WorkerPool::WorkerPool(unsigned wanted, std::size_t queueLimit)
    : queueLimit_(std::clamp<std::size_t>(queueLimit, 1, maximumQueued)) {
  // With 64 cores and the default `wanted` this gives 8; with 4 cores, 4.
  const unsigned count = std::min({wanted, reportedCores(), maximumWorkers});
  workers_.reserve(count);
  for (unsigned lane = 0; lane < count; ++lane) {
    try {
      workers_.emplace_back([this, lane] { work(lane); });
    } catch (const std::system_error&) {
      break;  // the system lets this process have no more threads: those that started do the work
    }
  }
}

WorkerPool::~WorkerPool() {
  try {
    finish();
  } catch (...) {
  }
}

void WorkerPool::submit(Task task) {
  if (workers_.empty()) {
    run(task, 0);
    return;
  }
  std::unique_lock lock(mutex_);
  spaceFree_.wait(lock, [this] { return queue_.size() < queueLimit_; });
  queue_.push_back(std::move(task));
  taskAdded_.notify_one();
}

void WorkerPool::finish() {
  if (!workers_.empty()) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    taskAdded_.notify_all();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
  }
  // The joins above make this read free of races without the lock. The exchange clears the
  // failure, so the destructor's own finish() does not throw it again.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void WorkerPool::work(unsigned lane) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      taskAdded_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      // Closing alone does not end a worker: it leaves only once the queue is empty too, so tasks
      // already queued still run.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    spaceFree_.notify_one();
    run(task, lane);
    // What the task holds (its descriptors, its buffers) goes with it, before the next is taken.
  }
}

// An exception leaving a thread's function would end the process, so it is stored here instead.
void WorkerPool::run(const Task& task, unsigned lane) noexcept {
  try {
    task(lane);
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::current_exception();
  }
}

}  // namespace zolta
