/*
 * Builds client bundles on disk for tests and follows the client processes started from them. A
 * bundle may carry a record path; waitForRecord polls for such a file and parses the pid and
 * environment in it, and that pid then serves waitUntilGone and stopClient. Both waits share one
 * bounded polling loop.
 */
#include "support/SampleBundle.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "BuildSettings.h"
#include "platform/LinuxWorkspace.h"
#include "support/BundleFixture.h"
#include "support/TestSupport.h"

namespace zolta::test {

namespace {

constexpr auto pollStep = std::chrono::milliseconds(10);
constexpr auto waitLimit = std::chrono::seconds(20);

template <typename Condition>
bool pollUntil(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + waitLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pollStep);
  }
  return true;
}

}  // namespace

std::string makeSampleBundle(const std::string& path, const SampleBundleOptions& options) {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(path).parent_path());
  BundleSpec spec;
  if (!options.identifier.empty()) spec.identifier = options.identifier;
  spec.executableSource = stageBin("zolta-sample-client");
  spec.version = options.version;
  spec.probationSeconds = options.probationSeconds;
  makeBundle(path, spec);
  if (options.record) writeFile(path + "/Contents/Resources/record-path", *options.record + "\n");
  if (options.exitAtOnce) writeFile(path + "/Contents/Resources/exit-at-once", "");
  if (!options.executableBitSet) fs::permissions(path + "/Contents/MacOS/ZoltaNext", fs::perms(0644));
  // Signing comes last, so that the tool sees the marker files and the final mode.
  if (options.sign) signWithTool(path);
  return path;
}
std::optional<ClientRecord> waitForRecord(const std::string& path) {
  if (!pollUntil([&] { return exists(path); })) return std::nullopt;
  ClientRecord record;
  std::istringstream lines(readFileText(path));
  std::string line;
  while (std::getline(lines, line)) {
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    // Only the first nonzero pid fills the field: after pid=41, a later pid=7 goes into the
    // environment map.
    if (record.pid == 0 && name == "pid") {
      record.pid = static_cast<pid_t>(std::stol(value));
    } else {
      record.environment[name] = value;
    }
  }
  return record;
}

bool waitUntilGone(pid_t pid) {
  // The start time is taken before the wait, so that a reused pid can be told apart.
  auto startTime = processStartTime(pid);
  return pollUntil([&] { return processTerminated(pid, startTime); });
}

void stopClient(pid_t pid) {
  // kill with 0 would signal the caller's own process group, and with -1 nearly every process it
  // may reach.
  if (pid > 0) ::kill(pid, SIGTERM);
}

}  // namespace zolta::test
