#pragma once

#include <functional>
#include <string>
#include <vector>

#include "install/VerifyAndInstall.h"
#include "support/Release.h"

namespace zolta::test {

// Where a pipeline run of the tests installs: <home>/Applications/ZoltaNext.app with the cache <home>/cache.
struct PipelinePlace {
  std::string home;
  std::string applications() const { return home + "/Applications"; }
  std::string destination() const { return applications() + "/ZoltaNext.app"; }
  std::string cache() const { return home + "/cache"; }
};

// A job installing `package` of `payload` at `place`, with no client running and no hand-off.
InstallJob pipelineJob(const PipelinePlace& place, const Payload& payload, PackageKind kind,
                       const std::string& package);

// Puts a copy of `bundle` at the place's destination.
void installCopy(const PipelinePlace& place, const std::string& bundle);

// Runs `body`: "installed" when it returns, the failure's description when it throws.
std::string outcomeOf(const std::function<void()>& body);

// The content of Contents/Resources/version.txt of a bundle whose signature holds; empty otherwise.
std::string verifiedVersion(const std::string& bundle);

std::vector<std::string> backupsIn(const std::string& folder);  // ".ZoltaNext-before-*" items
bool hasStagedCopy(const std::string& folder);                  // any ".ZoltaNext-install-*" item

// For a forked child only: gives it a mount namespace of its own and mounts a tmpfs of `size` ("64m") at
// the existing folder `folder`. An ordinary user gets it through a user namespace and keeps no capability
// afterwards. Returns what failed, empty on success.
std::string mountPrivateTmpfs(const std::string& folder, const std::string& size);

}  // namespace zolta::test
