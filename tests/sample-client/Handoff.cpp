#include "Handoff.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ClientHandoff.h"
#include "Lifetime.h"

namespace zolta::sample {

int handOffUpdate(const HandoffOptions& options, const std::string& bundle,
                  const std::optional<std::string>& record) {
  client::Handoff handoff(options.permitParent);
  if (options.prepared) handoff.placePreparedPayload(*options.prepared);
  pid_t installer =
      handoff.startInstaller(options.installer, options.target.empty() ? bundle : options.target, ::getpid());
  if (record) {
    std::ofstream(*record + ".handoff")
        << "folder=" << handoff.folder() << "\ninstaller=" << installer << "\n";
  }
  if (options.quitBeforeProbe) return 0;

  try {
    if (!handoff.waitForReady(std::chrono::seconds(60))) return 3;
  } catch (const client::HandoffError& error) {
    if (error.status() != ZOLTA_HANDOFF_INSTALLER_EXITED) throw;
    // What a client shows its user instead of waiting: the installer has gone, and how.
    if (record) std::ofstream(*record + ".ended") << "installer-status=" << handoff.installerStatus() << "\n";
    return 4;
  }
  if (options.withdrawAfterReady) {
    handoff.withdraw();
    stayAliveUntilTold(record ? *record + ".quit" : std::string());
    return 0;
  }
  // A real client saves its work here; then it quits and the installer takes over.
  std::this_thread::sleep_for(std::chrono::seconds(options.saveSeconds));
  return 0;
}

}  // namespace zolta::sample
