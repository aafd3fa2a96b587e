#include "ui/Application.h"

#include <QApplication>

#include "Installer/Handoff.h"
#include "Installer/Installer.h"
#include "platform/LinuxWorkspace.h"
#include "ui/InstallerWindow.h"
#include "ui/QtDispatch.h"

namespace zolta::ui {

int runApplication(int argc, char** argv, std::optional<UpdateRequest> request) {
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(Installer::applicationShouldTerminateAfterLastWindowClosed());

  QtMainQueue mainQueue;
  ThreadBackground background;
  LinuxWorkspace workspace;
  QtApplication quitter;

  InstallerEnvironment environment;
  environment.mainQueue = &mainQueue;
  environment.background = &background;
  environment.workspace = &workspace;
  environment.application = &quitter;
  environment.handoffSequence = runHandoff;
  environment.makeView = [&quitter](Installer& installer) {
    auto window = std::make_shared<InstallerWindow>(installer);
    quitter.setWindow(window.get());
    return window;
  };

  Installer installer(std::move(request), std::move(environment));
  QMetaObject::invokeMethod(
      &application, [&installer] { installer.applicationDidFinishLaunching(); }, Qt::QueuedConnection);
  return QApplication::exec();
}

}  // namespace zolta::ui
