#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "handoff/UpdateRequest.h"
#include "install/Staging.h"
#include "payload/Payload.h"

namespace zolta {

inline constexpr const char* requiredComponent =
    "Contents/Resources/app/client/products/packaging/host/transcription-gateway.mjs";

// A prepared ".zip" handed over by the client is an incremental archive; every other package, and every
// downloaded one, is a disk image.
PackageKind packageKind(const std::string& package, const std::optional<UpdateRequest>& request);

// One installation of a package file at `destination`.
struct InstallJob {
  std::string package;  // empty for an assembled tree
  PackageKind kind = PackageKind::diskImage;
  std::string destination;
  std::string cache;
  const Payload* payload = nullptr;
  // The assembled tree, for that kind: its staging folder moves into the run, which verifies and releases it.
  std::shared_ptr<Staging> assembled;
  // Whether a client is running now; asked three times, since it can be started again while we work.
  std::function<bool()> clientRunning;
  // Hand-off mode: proves the installed target is still the bundle the hand-off was made for. Empty for a
  // fresh install.
  std::function<void()> verifyOriginalTarget;
  // Status texts with progress values.
  std::function<void(const std::string& text, double progress)> update;
  // Called once the new application is in place and staging is released, before the lock is given up, with
  // the check its objects passed: a later check of the installed application (the relaunch's) proves them
  // unchanged by their stamps instead of reading them again. Handed over: staging no longer needs it.
  std::function<void(CheckedTree checked)> installed;
  // Called right after the swap with where the replaced application was kept, when one was; may be empty.
  std::function<void(const std::string& previous)> previousKept;
  // Test seam for crash and race tests, never set in production: called at each point between two steps
  // ("locked", "packageChecked", "staged", "copying", "copied", "copyVerified", "renamed" after each rename
  // of the swap, "releasing").
  std::function<void(std::string_view point)> checkpoint;
};

// Locks the destination, proves the package is the one the manifest describes, stages and verifies it,
// copies the application beside the installed one, verifies the copy, and swaps it in with a backup. The
// installed application is not touched before the swap. On failure everything the run made is removed
// (staging, the staged copy; a mismatching package is deleted) and the error is thrown.
void installPackage(const InstallJob& job);

}  // namespace zolta
