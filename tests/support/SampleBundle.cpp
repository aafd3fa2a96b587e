#include "support/SampleBundle.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "BuildSettings.h"
#include "platform/LinuxWorkspace.h"
#include "support/TestSupport.h"

namespace zolta::test {

namespace {

constexpr auto pollStep = std::chrono::milliseconds(10);
constexpr auto waitLimit = std::chrono::seconds(20);

std::string infoPlist(const std::string& identifier, const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>CFBundleIdentifier</key><string>" +
         identifier + "</string>\n<key>CFBundleExecutable</key><string>" + executable +
         "</string>\n<key>CFBundleShortVersionString</key><string>1.0</string>\n</dict></plist>\n";
}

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
  fs::create_directories(path + "/Contents/MacOS");
  fs::create_directories(path + "/Contents/Resources");
  std::string identifier = options.identifier.empty() ? std::string(zoltaIdentifier) : options.identifier;
  writeFile(path + "/Contents/Info.plist", infoPlist(identifier, options.executable));
  std::string executable = path + "/Contents/MacOS/" + options.executable;
  fs::copy_file(stageBin("zolta-sample-client"), executable, fs::copy_options::overwrite_existing);
  fs::permissions(executable, options.executableBitSet ? fs::perms(0755) : fs::perms(0644));
  if (options.record) writeFile(path + "/Contents/Resources/record-path", *options.record + "\n");
  if (options.exitAtOnce) writeFile(path + "/Contents/Resources/exit-at-once", "");
  if (options.sign) {
    // TODO(issue-4 merge): sign with the bundle signature fixture.
    fs::create_directories(path + "/Contents/_CodeSignature");
    writeFile(path + "/Contents/_CodeSignature/CodeSignature", "stub");
  }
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
    if (record.pid == 0 && name == "pid") {
      record.pid = static_cast<pid_t>(std::stol(value));
    } else {
      record.environment[name] = value;
    }
  }
  return record;
}

bool waitUntilGone(pid_t pid) {
  auto startTime = processStartTime(pid);
  return pollUntil([&] { return processTerminated(pid, startTime); });
}

void stopClient(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGTERM);
}

}  // namespace zolta::test
