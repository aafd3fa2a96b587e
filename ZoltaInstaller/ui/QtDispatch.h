#pragma once

#include <QPointer>
#include <QWidget>

#include "Installer/Dispatch.h"

namespace zolta::ui {

// The main queue on Qt's event loop: queued invocations on the application object run on the main thread in
// the order they were posted.
class QtMainQueue final : public MainQueue {
 public:
  void post(std::function<void()> block) override;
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
