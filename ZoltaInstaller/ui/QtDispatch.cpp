#include "ui/QtDispatch.h"

#include <QApplication>
#include <QMetaObject>

namespace zolta::ui {

void QtMainQueue::post(std::function<void()> block) {
  QMetaObject::invokeMethod(qApp, std::move(block), Qt::QueuedConnection);
}

void QtApplication::terminate() {
  if (window_) {
    window_->close();
  } else {
    QApplication::quit();
  }
}

}  // namespace zolta::ui
