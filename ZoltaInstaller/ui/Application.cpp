#include "ui/Application.h"

#include <QApplication>
#include <string>

#include "Installer/Handoff.h"
#include "Installer/Installer.h"
#include "platform/LinuxWorkspace.h"
#include "platform/Log.h"
#include "ui/InstallerWindow.h"
#include "ui/QtDispatch.h"

namespace zolta::ui {

namespace {

// The windowed modes write nothing on the standard streams: Qt's messages are for support, in the log.
void routeQtMessage(QtMsgType, const QMessageLogContext& context, const QString& text) {
  std::string line = "qt";
  if (context.category != nullptr && *context.category != '\0') line += std::string(" ") + context.category;
  line += ": " + text.toStdString();
  logLine(line);
}

}  // namespace

int runApplication(int argc, char** argv, std::optional<UpdateRequest> request) {
  qInstallMessageHandler(routeQtMessage);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(Installer::applicationShouldTerminateAfterLastWindowClosed());

  // The controller and its seams live until the process ends, never destroyed: a background task that is
  // still winding down (a paused download) may report while the application quits.
  auto* quitter = new QtApplication;
  auto* mainQueue = new QtMainQueue(&application);
  // Late reports after the loop has ended are dropped before the application object goes away.
  struct CloseQueue {
    QtMainQueue* queue;
    ~CloseQueue() { queue->close(); }
  } closeBeforeTheApplicationEnds{mainQueue};
  InstallerEnvironment environment;
  environment.mainQueue = mainQueue;
  environment.background = new ThreadBackground;
  environment.workspace = new LinuxWorkspace;
  environment.application = quitter;
  environment.handoffSequence = runHandoff;
  environment.makeView = [quitter](Installer& installer) {
    auto window = std::make_shared<InstallerWindow>(installer);
    quitter->setWindow(window.get());
    return window;
  };
  auto* installer = new Installer(std::move(request), std::move(environment));

  QMetaObject::invokeMethod(
      &application, [installer] { installer->applicationDidFinishLaunching(); }, Qt::QueuedConnection);
  return QApplication::exec();
}

}  // namespace zolta::ui
