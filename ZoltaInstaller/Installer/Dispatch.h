#pragma once

#include <functional>

namespace zolta {

// The main thread's queue: blocks run on the main thread one after another, in the order they were posted,
// never inside the caller. Safe to call from any thread.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void post(std::function<void()> block) = 0;
};

// Runs a block on a background thread; returns at once.
class Background {
 public:
  virtual ~Background() = default;
  virtual void run(std::function<void()> block) = 0;
};

// The application object as the controller sees it: a request to quit, which the application passes through
// the controller's close policy before it ends the process.
class Application {
 public:
  virtual ~Application() = default;
  virtual void terminate() = 0;
};

// A background thread per block, detached: the controller's long work (hand-off, download, installation)
// reports only through the main queue, so nobody joins these threads.
class ThreadBackground final : public Background {
 public:
  void run(std::function<void()> block) override;
};

}  // namespace zolta
