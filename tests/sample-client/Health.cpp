/*
 * Turns one environment setting into a behaviour string and acts on it in two stages: first what
 * may end the process, then the confirmation. The string travels between the functions unchecked,
 * so an unknown one matches no branch and the client runs on unconfirmed.
 */
#include "Health.h"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/BundleInfo.h"
#include "zolta-handoff.h"

namespace zolta::sample {

std::string healthBehaviour(const std::string& bundle) {
  const char* setting = std::getenv("SAMPLE_CLIENT_HEALTH");
  if (setting == nullptr || bundle.empty()) return "confirm";
  std::string text = setting;
  auto equals = text.find('=');
  std::string version;
  try {
    version = readBundleInfo(bundle).version;
  } catch (...) {
    return "confirm";
  }
  // With "2.0=late", a bundle of version 2.0 gets "late" and one of version 1.0 gets "confirm".
  if (equals == std::string::npos || text.substr(0, equals) != version) return "confirm";
  return text.substr(equals + 1);
}

std::optional<int> actOnHealthAtStart(const std::string& behaviour) {
  if (behaviour == "crash") {
    // The default action is restored so that the signal ends the process, and the zero limit keeps
    // a core file from being written.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (behaviour == "exit") return 0;
  if (behaviour == "hang") ::signal(SIGTERM, SIG_IGN);
  return std::nullopt;
}

void confirmHealth(const std::string& behaviour, const std::optional<std::string>& record) {
  if (behaviour != "confirm" && behaviour != "late") return;
  if (behaviour == "late") std::this_thread::sleep_for(std::chrono::seconds(1));
  zolta_handoff_status status = zolta_handoff_confirm_healthy();
  if (record) std::ofstream(*record + ".confirmed") << "status=" << static_cast<int>(status) << "\n";
}

void recordRollbackCause(const std::optional<std::string>& record) {
  const char* cause = zolta_handoff_rollback_cause();
  if (cause && record) std::ofstream(*record + ".rollback") << cause;
}

}  // namespace zolta::sample
