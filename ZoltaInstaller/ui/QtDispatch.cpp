#include "ui/QtDispatch.h"

#include <QApplication>
#include <QMetaObject>

namespace zolta::ui {

void QtMainQueue::post(std::function<void()> block) {
  // Once the application object is gone nothing runs any more; late reports are dropped.
  if (QCoreApplication* application = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(application, std::move(block), Qt::QueuedConnection);
  }
}

void QtApplication::terminate() {
  if (window_) {
    window_->close();
  } else {
    QApplication::quit();
  }
}

}  // namespace zolta::ui
