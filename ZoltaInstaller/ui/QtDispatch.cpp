#include "ui/QtDispatch.h"

#include <QApplication>
#include <QMetaObject>

namespace zolta::ui {

void QtMainQueue::post(std::function<void()> block) {
  // Posting an event is safe from any thread while the receiver exists; the lock keeps it existing.
  std::lock_guard lock(mutex_);
  if (receiver_ != nullptr) QMetaObject::invokeMethod(receiver_, std::move(block), Qt::QueuedConnection);
}

void QtMainQueue::close() {
  std::lock_guard lock(mutex_);
  receiver_ = nullptr;
}

void QtApplication::terminate() {
  if (window_) {
    window_->close();
  } else {
    QApplication::quit();
  }
}

}  // namespace zolta::ui
