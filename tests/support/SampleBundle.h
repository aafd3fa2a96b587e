#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace zolta::test {

// A signed client bundle whose executable Contents/MacOS/ZoltaNext is zolta-sample-client, so that the
// workspace sees a real client.
struct SampleBundleOptions {
  std::string identifier;             // empty: the client's bundle identifier
  std::optional<std::string> record;  // written into Contents/Resources/record-path
  bool exitAtOnce = false;            // Contents/Resources/exit-at-once
  bool executableBitSet = true;
  bool sign = true;
  std::string version = "1.0.0";
  std::optional<int> probationSeconds;

  SampleBundleOptions& withIdentifier(std::string value) {
    identifier = std::move(value);
    return *this;
  }
  SampleBundleOptions& recordingTo(std::string path) {
    record = std::move(path);
    return *this;
  }
  SampleBundleOptions& exitingAtOnce() {
    exitAtOnce = true;
    return *this;
  }
  SampleBundleOptions& notExecutable() {
    executableBitSet = false;
    return *this;
  }
  SampleBundleOptions& asVersion(std::string value, std::optional<int> probation = std::nullopt) {
    version = std::move(value);
    probationSeconds = probation;
    return *this;
  }
  SampleBundleOptions& unsignedBundle() {
    sign = false;
    return *this;
  }
};

// Builds `<path>` (a folder ending in ".app") and returns its path.
std::string makeSampleBundle(const std::string& path, const SampleBundleOptions& options = {});

// What a started sample client recorded: its pid and its environment.
struct ClientRecord {
  pid_t pid = 0;
  std::map<std::string, std::string> environment;
};

// Waits (bounded) until the record file appears and reads it.
std::optional<ClientRecord> waitForRecord(const std::string& path);

// Waits (bounded) until `pid` no longer runs as a live process; false if it still does at the limit.
bool waitUntilGone(pid_t pid);

// Ends a sample client that is still running.
void stopClient(pid_t pid);

}  // namespace zolta::test
