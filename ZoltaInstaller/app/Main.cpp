#include "app/Main.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "BuildSettings.h"
#include "BuildVersion.h"
#include "Installer/SelfTest.h"
#include "handoff/UpdateRequest.h"
#include "platform/Error.h"
#include "platform/ExitSignals.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "ui/Application.h"

namespace zolta {

namespace {

// The command line as the log records it: the hand-off token is a secret between client and installer.
std::string loggedArguments(const std::vector<std::string>& arguments) {
  std::string text;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    text += ' ';
    text += i > 0 && arguments[i - 1] == "--update-token" ? "REDACTED" : arguments[i];
  }
  return text;
}

// The support log of this user, and the exit line that SIGTERM, SIGINT and SIGHUP leave in it.
void openSupportLog() {
  try {
    std::string folder = joinPath(stateFolder(), std::string(zoltaInstallerIdentifier));
    openLog(folder);
    logExitSignals(folder);
  } catch (...) {
    // No home folder: the installer runs without a log.
  }
  logLine("installer: version " + std::string(zoltaInstallerVersion) + ", build " +
          std::string(zoltaInstallerBuild));
}

// A start that ends before any window. Its line on standard error is the caller's; the log keeps it too,
// since a client that started the installer shows neither stream.
int refuse(const std::string& why, const std::vector<std::string>& arguments, int status) {
  logLine("start refused: " + why + ", arguments:" + loggedArguments(arguments));
  logLine("exit: status " + std::to_string(status));
  return status;
}

}  // namespace

int Main::main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

  if (arguments == std::vector<std::string>{"--self-test"}) {
    runSelfTest();
    return 0;
  }

  openSupportLog();
  std::optional<UpdateRequest> request;
  try {
    request = UpdateRequest::parse(arguments, static_cast<std::int32_t>(::getpid()));
  } catch (...) {
    static constexpr char refusal[] = "UPDATE_ARGUMENTS_INVALID\n";
    ssize_t ignored = ::write(STDERR_FILENO, refusal, sizeof refusal - 1);
    (void)ignored;
    return refuse("the command line is not one of the installer's (UPDATE_ARGUMENTS_INVALID): " +
                      explain(std::current_exception()),
                  arguments, 2);
  }
  // Before anything but the log is written: started over SSH without a display, nothing happens.
  if (!ui::displayConfigured()) {
    return refuse("no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset)", arguments,
                  ui::refuseWithoutDisplay());
  }

  logLine(std::string(request ? "start: update hand-off," : "start: fresh install,") +
          " arguments:" + loggedArguments(arguments));
  int status = ui::runApplication(argc, argv, std::move(request));
  logLine("exit: status " + std::to_string(status));
  return status;
}

}  // namespace zolta

int main(int argc, char** argv) {
  return zolta::Main::main(argc, argv);
}
