#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zolta {

// The number of cores the pools plan for: the machine's (std::thread::hardware_concurrency(), at least 1)
// unless a count was set with setReportedCores.
unsigned reportedCores();
// Sets the count that reportedCores() gives, for the pools made from then on; 0 gives back the machine's
// own. Tests set it to run the code as a machine with many more cores than theirs would; the installer
// never sets it.
void setReportedCores(unsigned cores);

// Worker threads fed through a bounded queue: the one way the installer spreads work over cores (the image's
// extraction, the archive's unpacking, the bundle's hashing and stamp walk, the tree assembly's copies) and
// does work beside the calling thread (a digest's reads, a large file's hash, a signature's check).
//
// What a pool holds is bounded by constants, never by the core count: at most `maximumWorkers` threads, and
// at most its queue limit (never above `maximumQueued`) of tasks waiting for one. What each task holds
// (descriptors, buffers) is its submitter's to bound; so the descriptors and memory of a site are at most
// (queue limit + workers) times what one task holds, plus what each lane keeps.
//
// Where no thread can start (an ordinary user at its limit of processes and threads, which root never
// meets, or a pool that wants none), the pool has no worker and each task runs on the calling thread as it
// is submitted: slower, never a failure.
//
// One thread, the pool's owner, submits and finishes; a task must not submit to its own pool (with the
// queue full, it would wait for itself).
class WorkerPool {
 public:
  // The work of every pool is reading and writing files and hashing or decompressing what passes: a core
  // hashes SHA-256 with the processor's instructions, or decompresses zstd, at 1 to 2 GB/s, so 8 of them
  // already go faster than the disks users have can read or write, and keep their queues full. More threads
  // would add no speed, only what each holds (a reader, a buffer, open files) and lock traffic: on a 64-core
  // workstation that was what ran the process out of descriptors.
  static constexpr unsigned maximumWorkers = 8;
  // Two tasks waiting for each worker: one can start the moment the worker is free, while the submitter
  // makes the next.
  static constexpr std::size_t maximumQueued = 2 * maximumWorkers;

  // A task gets its lane: one number below lanes() per thread that runs tasks, for what it keeps from one
  // task to the next (a reader of its own, a buffer). Two tasks of one lane never run at the same time.
  using Task = std::function<void(unsigned lane)>;

  // Starts min(wanted, reportedCores(), maximumWorkers) threads, or as many of them as the system lets this
  // process have; none for `wanted` 0. At most min(queueLimit, maximumQueued) tasks (at least one) wait.
  explicit WorkerPool(unsigned wanted = maximumWorkers, std::size_t queueLimit = maximumQueued);
  // Finishes; a task's exception is dropped (the pool ends early only when its owner failed, and the
  // owner's failure is the one reported).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The threads that started: 0 when the tasks run on the calling thread.
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }
  unsigned lanes() const { return workers_.empty() ? 1 : threads(); }

  // Queues `task` for the next free worker, waiting while the queue is full; without a worker, runs it now
  // on the calling thread (lane 0).
  void submit(Task task);

  // Waits until every task has run and the workers have ended; then throws the first exception a task let
  // escape, if any. Nothing may be submitted after.
  void finish();

 private:
  void work(unsigned lane);
  void run(const Task& task, unsigned lane) noexcept;

  std::size_t queueLimit_;
  std::mutex mutex_;
  std::condition_variable taskAdded_;
  std::condition_variable spaceFree_;
  std::deque<Task> queue_;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> workers_;  // last: the workers start once everything they use exists
};

}  // namespace zolta
