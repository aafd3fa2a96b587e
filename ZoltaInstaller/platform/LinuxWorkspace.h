#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Workspace.h"

namespace zolta {

// The bundle folder of an executable path `<X>.app/Contents/MacOS/<name>`, or nothing for any other path.
std::optional<std::string> bundleOfExecutable(const std::string& executable);

// The bundle whose executable the process `pid` runs (see executablePath); nothing when the process is
// gone, is not ours to inspect, runs something outside a bundle, or runs an executable deleted since.
std::optional<std::string> bundleOfProcess(pid_t pid);

// Whether the process `pid` has ended (gone, or none of its threads runs any more), or is no longer the
// process that started at `startTime` (its pid was reused, or it cannot be read).
bool processTerminated(pid_t pid, std::optional<unsigned long long> startTime);

// The start time of process `pid` in clock ticks since boot (/proc/<pid>/stat), or nothing when it is gone.
std::optional<unsigned long long> processStartTime(pid_t pid);

// The workspace on Linux: clients are found by scanning /proc, and an application is opened by starting its
// bundle's executable as a detached process of its own session.
class LinuxWorkspace final : public Workspace {
 public:
  bool isRunning(std::string_view bundleIdentifier) override;
  void openApplication(const std::string& bundle, const OpenConfiguration& configuration,
                       OpenCompletion completion) override;

  // Processes of this user that run the executable of a bundle with this identifier, with their bundles.
  static std::vector<std::pair<pid_t, std::string>> runningClients(std::string_view bundleIdentifier);
  // Starts the bundle's executable and returns it as a running application; throws when it cannot start.
  static RunningApplication launch(const std::string& bundle, const OpenConfiguration& configuration);
};

}  // namespace zolta
