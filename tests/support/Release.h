#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "payload/Payload.h"
#include "support/TestSupport.h"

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

// The URL base releases are made for; tests serving them move the manifest to their server's port.
inline constexpr const char* releaseUrlBase = "https://localhost/downloads/files";

// Makes a release in `folder`, signed with the test PKI's `key` (leaf, other-team-leaf, ...), with further
// make-release options (e.g. "--read-only-folders").
Release makeRelease(const std::string& folder, const std::string& urlBase, const std::string& key = "leaf",
                    const std::vector<std::string>& options = {});

// The manifest with its URLs moved to another base (e.g. a server's port chosen after the release was made).
Payload rebasePayload(const Payload& payload, const std::string& urlBase);

// A test fixture whose suite shares one release signed by the team (`release_`) and, made on first use, one
// signed by another team (`foreign()`). Both are removed when the suite ends.
template <class Base = testing::Test>
class ReleaseFixture : public Base {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    release_ = new Release(makeRelease(folder_->path() + "/release", releaseUrlBase));
  }
  static void TearDownTestSuite() {
    delete foreign_;
    delete release_;
    delete folder_;
    foreign_ = release_ = nullptr;
    folder_ = nullptr;
  }
  static const Release& foreign() {
    if (!foreign_) {
      foreign_ = new Release(makeRelease(folder_->path() + "/foreign", releaseUrlBase, "other-team-leaf"));
    }
    return *foreign_;
  }

  // Held on the heap: a forked child that leaves through exit() must not remove them under the suite.
  static inline TempDir* folder_ = nullptr;
  static inline Release* release_ = nullptr;
  static inline Release* foreign_ = nullptr;
};

}  // namespace zolta::test
