#pragma once

#include <sys/types.h>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zolta {

// How an application is to be opened.
struct OpenConfiguration {
  // Whether an already running copy of the bundle may be handed back instead of a new process.
  bool allowsRunningApplicationSubstitution = true;
  // Entries added to the environment the application inherits (the installer's own, less every ZOLTA_
  // variable); none adds nothing.
  std::optional<std::map<std::string, std::string>> environment;
};

// A process that the workspace opened. Its state is read when asked, because the process lives on its own.
struct RunningApplication {
  pid_t processIdentifier = 0;
  std::function<bool()> isTerminated;
  // The bundle folder whose executable the process runs, or nothing when that cannot be told.
  std::function<std::optional<std::string>()> bundleLocation;
  // Once it has ended: how ("exit status 3", "signal 11 (SIGSEGV)"), or nothing when that cannot be told.
  std::function<std::optional<std::string>()> endCause;
  // Sends it a signal, for as long as it is the process that was opened.
  std::function<void(int signal)> signal;
};

using OpenCompletion = std::function<void(std::optional<RunningApplication>, std::exception_ptr)>;

// The system's view of applications: which clients run, and opening a bundle.
class Workspace {
 public:
  virtual ~Workspace() = default;

  // Whether a process of this user runs the executable of a bundle with this identifier.
  virtual bool isRunning(std::string_view bundleIdentifier) = 0;

  // Opens the application bundle at `bundle`; `completion` receives the running application or an error,
  // on any thread, after this call has returned.
  virtual void openApplication(const std::string& bundle, const OpenConfiguration& configuration,
                               OpenCompletion completion) = 0;
};

}  // namespace zolta
