#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <mutex>

#include "Installer/Dispatch.h"

namespace zolta::ui {

// The main queue on Qt's event loop: queued invocations on a main-thread object (the application object)
// run on the main thread in the order they were posted. Background work may still report while the process
// ends, so the queue is closed before that object is destroyed: a post either completes before the close or
// is dropped, never touching a destroyed object.
class QtMainQueue final : public MainQueue {
 public:
  explicit QtMainQueue(QObject* receiver) : receiver_(receiver) {}
  void post(std::function<void()> block) override;

  // From now on posts are dropped; waits for a post under way. Called on the main thread before the
  // receiver is destroyed.
  void close();

 private:
  std::mutex mutex_;
  QObject* receiver_;  // null once closed
};

// Quitting closes the installer's window, which asks the close policy; the last window closed ends the loop.
class QtApplication final : public Application {
 public:
  void setWindow(QWidget* window) { window_ = window; }
  void terminate() override;

 private:
  QPointer<QWidget> window_;
};

}  // namespace zolta::ui
