#include "ui/Application.h"

#include <QApplication>
#include <QWidget>

namespace zolta::ui {

int runApplication(int argc, char** argv, std::optional<UpdateRequest> request) {
  (void)request;
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("安装 Zolta"));
  window.setFixedSize(580, 360);
  window.show();
  return QApplication::exec();
}

}  // namespace zolta::ui
