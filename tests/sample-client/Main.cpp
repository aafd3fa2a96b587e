// A stand-in for the installed client, put into test bundles as Contents/MacOS/ZoltaNext: the installer's
// probe and relaunch see a real process running a bundle's executable.
//
//   zolta-sample-client [--record FILE] [--exit-at-once]
//   zolta-sample-client [--record FILE] --hand-off-to INSTALLER [--prepared PACKAGE] [--permit-parent DIR]
//                       [--withdraw-after-ready] [--quit-before-probe] [--save-seconds N] [--target BUNDLE]
//
// It records its pid and environment (see Record.h), then exits at once when asked to (the argument, or a
// file Contents/Resources/exit-at-once in its bundle), or otherwise stays alive until SIGTERM, SIGINT, or
// until the file "<record>.quit" appears. With --hand-off-to it hands an update over to the installer (see
// Handoff.h) and quits once the installer has answered; without it, it first acts on its health as told (see
// Health.h), confirming at once by default.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "Handoff.h"
#include "Health.h"
#include "Lifetime.h"
#include "Record.h"
#include "platform/Files.h"
#include "platform/LinuxWorkspace.h"

int main(int argc, char** argv) {
  using namespace zolta;
  std::optional<std::string> recordArgument;
  bool exitAtOnce = false;
  std::optional<sample::HandoffOptions> handoff;
  auto handoffOptions = [&]() -> sample::HandoffOptions& {
    if (!handoff) handoff.emplace();
    return *handoff;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    bool hasValue = i + 1 < argc;
    if (argument == "--record" && hasValue) {
      recordArgument = argv[++i];
    } else if (argument == "--exit-at-once") {
      exitAtOnce = true;
    } else if (argument == "--hand-off-to" && hasValue) {
      handoffOptions().installer = argv[++i];
    } else if (argument == "--prepared" && hasValue) {
      handoffOptions().prepared = argv[++i];
    } else if (argument == "--permit-parent" && hasValue) {
      handoffOptions().permitParent = argv[++i];
    } else if (argument == "--withdraw-after-ready") {
      handoffOptions().withdrawAfterReady = true;
    } else if (argument == "--save-seconds" && hasValue) {
      handoffOptions().saveSeconds = std::atoi(argv[++i]);
    } else if (argument == "--target" && hasValue) {
      handoffOptions().target = argv[++i];
    } else if (argument == "--quit-before-probe") {
      handoffOptions().quitBeforeProbe = true;
    } else {
      return 2;
    }
  }

  std::string bundle;
  if (auto executable = resolvedPath("/proc/self/exe")) bundle = bundleOfExecutable(*executable).value_or("");
  if (!bundle.empty() && itemExists(joinPath(bundle, "Contents/Resources/exit-at-once"))) exitAtOnce = true;

  auto record = sample::recordPath(recordArgument, bundle);
  // The record says that the client is up: a client told to hang ignores SIGTERM before it, and one told to
  // confirm has done so.
  const std::string health = sample::healthBehaviour(bundle);
  if (!handoff && !exitAtOnce) {
    if (auto status = sample::actOnHealthAtStart(health)) return *status;
    sample::confirmHealth(health, record);
    sample::recordRollbackCause(record);
  }
  if (record) sample::writeRecord(*record);
  if (exitAtOnce) return 0;
  if (handoff) {
    if (handoff->installer.empty() || bundle.empty()) return 2;
    return sample::handOffUpdate(*handoff, bundle, record);
  }
  sample::stayAliveUntilTold(record ? *record + ".quit" : std::string());
  return 0;
}
