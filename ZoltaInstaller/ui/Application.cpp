#include "ui/Application.h"

#include <unistd.h>

#include <QApplication>
#include <atomic>
#include <cstdlib>
#include <string>

#include "Installer/Handoff.h"
#include "Installer/Installer.h"
#include "platform/LinuxWorkspace.h"
#include "platform/Log.h"
#include "ui/InstallerWindow.h"
#include "ui/QtDispatch.h"

namespace zolta::ui {

namespace {

constexpr int noDisplayStatus = 1;
std::atomic<bool> applicationStarting{true};

void writeNoDisplayLine() {
  static constexpr char line[] =
      "zolta-installer：无法打开安装窗口，没有可用的图形显示（DISPLAY 或 WAYLAND_DISPLAY）。\n";
  ssize_t ignored = ::write(STDERR_FILENO, line, sizeof line - 1);
  (void)ignored;
}

// The windowed modes write nothing on the standard streams: Qt's messages are for support, in the log.
void routeQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  std::string line = "qt";
  if (context.category != nullptr && *context.category != '\0') line += std::string(" ") + context.category;
  line += ": " + text.toStdString();
  logLine(line);
  // A platform plugin that cannot reach its display stops the application's construction: that is the
  // missing display, not a crash.
  if (type == QtFatalMsg && applicationStarting) {
    logLine("start refused: the display cannot be reached");
    logLine("exit: status " + std::to_string(noDisplayStatus));
    writeNoDisplayLine();
    ::_exit(noDisplayStatus);
  }
}

bool variableSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool displayConfigured() {
  return variableSet("DISPLAY") || variableSet("WAYLAND_DISPLAY") || variableSet("QT_QPA_PLATFORM");
}

int refuseWithoutDisplay() {
  writeNoDisplayLine();
  return noDisplayStatus;
}

int runApplication(int argc, char** argv, std::optional<UpdateRequest> request) {
  qInstallMessageHandler(routeQtMessage);
  QApplication application(argc, argv);
  applicationStarting = false;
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
  int status = QApplication::exec();
  return status != 0 ? status : installer->exitStatus();
}

}  // namespace zolta::ui
