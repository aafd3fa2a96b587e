/*
 * Runs the client side of an update handoff: one permit is created first, passed to the installer,
 * then used to wait for readiness or withdraw. A result of 3 means readiness never came; other
 * paths return 0.
 */
#include "Handoff.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ClientHandoff.h"
#include "Lifetime.h"
#include "platform/Files.h"

namespace zolta::sample {

int handOffUpdate(const HandoffOptions& options, const std::string& bundle,
                  const std::optional<std::string>& record) {
  client::HandoffPermit permit = client::createPermit(options.permitParent);
  std::optional<std::string> prepared;
  if (options.prepared)
    prepared = client::placePreparedPayload(permit, *options.prepared, lastComponent(*options.prepared));
  pid_t installer = client::startInstaller(options.installer,
                                           client::installerArguments(permit, bundle, ::getpid(), prepared));
  if (record) {
    // The temporary stream closes when this statement ends, so the folder and installer pid are
    // written out before the early return or the wait.
    std::ofstream(*record + ".handoff") << "folder=" << permit.folder << "\ninstaller=" << installer << "\n";
  }
  if (options.quitBeforeProbe) return 0;

  if (!client::waitForReady(permit, std::chrono::seconds(60))) return 3;
  if (options.withdrawAfterReady) {
    // Withdrawal comes before staying alive, and this path skips the save delay.
    client::withdraw(permit);
    stayAliveUntilTold(record ? *record + ".quit" : std::string());
    return 0;
  }
  // A real client saves its work here; then it quits and the installer takes over.
  std::this_thread::sleep_for(std::chrono::seconds(options.saveSeconds));
  return 0;
}

}  // namespace zolta::sample
