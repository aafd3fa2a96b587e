#pragma once

#include <string>

#include "payload/Payload.h"

namespace zolta::test {

// A signed vendor release of the sample client made by scripts/make-release: v1 and v2 bundles, v2 as a
// squashfs image and as an incremental zip, and the manifest describing both.
struct Release {
  std::string folder;
  Payload payload;  // its URLs point at `urlBase`

  std::string v1() const { return folder + "/v1/ZoltaNext.app"; }
  std::string v2() const { return folder + "/v2/ZoltaNext.app"; }
  std::string files() const { return folder + "/files"; }
  std::string image() const { return files() + "/ZoltaNext.dmg"; }
  std::string zip() const { return files() + "/ZoltaNext-Update.zip"; }
};

// Makes a release in `folder`, signed with the test PKI's `key` (leaf, other-team-leaf, ...).
Release makeRelease(const std::string& folder, const std::string& urlBase, const std::string& key = "leaf");

// The manifest with its URLs moved to another base (e.g. a server's port chosen after the release was made).
Payload rebasePayload(const Payload& payload, const std::string& urlBase);

}  // namespace zolta::test
