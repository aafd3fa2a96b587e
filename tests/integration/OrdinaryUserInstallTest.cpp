// Installs by an ordinary user, whose permission checks root would pass. Vendors may ship bundles whose
// folders are read-only (at the top and inside): such a bundle must be moved out of staging, copied across
// file systems, swapped in and, after a failure or a killed run, removed, all without root. As root, every
// run below happens in a child that dropped to an unprivileged user; as an ordinary user, as that user.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "install/VerifyAndInstall.h"
#include "platform/Files.h"
#include "platform/FolderClaim.h"
#include "platform/Uuid.h"
#include "support/PipelineRun.h"
#include "support/Release.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using test::backupsIn;
using test::hasStagedCopy;
using test::verifiedVersion;

struct UserCase {
  const char* name;
  PackageKind kind;
  bool cacheOnAnotherFileSystem;  // the staged copy is then a real copy, not a move out of staging
};

void PrintTo(const UserCase& c, std::ostream* out) {
  *out << c.name;
}

class ReadOnlyBundles : public testing::TestWithParam<UserCase> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::TempDir;
    ::chmod(folder_->path().c_str(), 0755);  // the unprivileged child reads the release
    release_ = new test::Release(test::makeRelease(folder_->path() + "/release", test::releaseUrlBase, "leaf",
                                                   {"--read-only-folders"}));
  }
  static void TearDownTestSuite() {
    delete release_;
    delete folder_;
    release_ = nullptr;
    folder_ = nullptr;
  }

  // Everything below runs in the unprivileged child, in a home of its own; the answer lists what went wrong.
  std::string inHomeOfTheUser(const std::function<std::string(const InstallJob&)>& body) const {
    return test::runAsUnprivileged([&] {
      char home[] = "/tmp/zolta-user-XXXXXX";
      char cache[] = "/dev/shm/zolta-user-XXXXXX";
      if (::mkdtemp(home) == nullptr || ::mkdtemp(cache) == nullptr) return std::string("no folders");
      const test::PipelinePlace place{home};
      const UserCase c = GetParam();
      const std::string cacheFolder =
          c.cacheOnAnotherFileSystem ? std::string(cache) + "/cache" : place.cache();
      fs::create_directories(place.applications());
      fs::create_directories(cacheFolder);
      const std::string package =
          cacheFolder + (c.kind == PackageKind::diskImage ? "/image.dmg" : "/ZoltaNext-Update.zip");
      fs::copy_file(c.kind == PackageKind::diskImage ? release_->image() : release_->zip(), package);
      std::string problems;
      if (test::runProgram("/bin/cp", {"-a", release_->v1(), place.destination()}).status != 0) {
        problems = "v1 not copied";
      } else {
        InstallJob job = test::pipelineJob(place, release_->payload, c.kind, package);
        job.cache = cacheFolder;
        problems = body(job);
      }
      removeTreeQuietly(home);
      removeTreeQuietly(cache);
      return problems;
    });
  }

  static std::string modeOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", status.st_mode & 07777);
    return text;
  }

  static std::string stagingFoldersIn(const std::string& cache) {
    std::string found;
    for (const auto& entry : fs::directory_iterator(cache)) {
      if (isUuidText(entry.path().filename().string())) found += entry.path().filename().string() + " ";
    }
    return found;
  }

  static inline test::TempDir* folder_ = nullptr;
  static inline test::Release* release_ = nullptr;
};

// The read-only v1 is moved aside and kept; v2 is installed with the modes every install path gives, not the
// release's read-only folders (the signature records no folder mode, and the tree path could not keep them).
TEST_P(ReadOnlyBundles, InstallOverAReadOnlyBundleWithTheInstalledModes) {
  EXPECT_EQ(inHomeOfTheUser([](const InstallJob& job) {
              std::string problems;
              if (auto outcome = test::outcomeOf([&] { installPackage(job); }); outcome != "installed")
                return outcome;
              const std::string folder = parentPath(job.destination);
              if (verifiedVersion(job.destination) != "2.0\n") problems += "new version not in place; ";
              auto backups = backupsIn(folder);
              if (backups.size() != 1 || verifiedVersion(backups[0]) != "1.0\n") problems += "no backup; ";
              if (modeOf(job.destination) != "0755") problems += "top mode " + modeOf(job.destination) + "; ";
              if (modeOf(job.destination + "/Contents/Resources") != "0755") problems += "inner mode; ";
              if (backups.size() == 1 && modeOf(backups[0] + "/Contents/Resources") != "0555")
                problems += "backup's modes changed; ";
              if (hasStagedCopy(folder)) problems += "staged copy left; ";
              if (!stagingFoldersIn(job.cache).empty()) problems += "staging left; ";
              return problems;
            }),
            "");
}

TEST_P(ReadOnlyBundles, AFailureAfterTheCopyRemovesIt) {
  EXPECT_EQ(inHomeOfTheUser([](const InstallJob& job) {
              InstallJob reopened = job;
              int asked = 0;
              reopened.clientRunning = [&asked] { return ++asked == 2; };  // started during the copy
              std::string problems;
              if (auto outcome = test::outcomeOf([&] { installPackage(reopened); });
                  outcome != "客户端已重新打开，请正常退出后重试更新。")
                problems += "outcome " + outcome + "; ";
              const std::string folder = parentPath(job.destination);
              if (verifiedVersion(job.destination) != "1.0\n") problems += "old version not kept; ";
              if (hasStagedCopy(folder)) problems += "staged copy left; ";
              if (!stagingFoldersIn(job.cache).empty()) problems += "staging left; ";
              return problems;
            }),
            "");
}

TEST_P(ReadOnlyBundles, WhatKilledRunsLeftIsRemovedButALiveRunsCopyIsNot) {
  EXPECT_EQ(inHomeOfTheUser([this](const InstallJob& job) {
              const std::string folder = parentPath(job.destination);
              const std::string abandonedCopy = folder + "/.ZoltaNext-install-" + randomUuid() + ".app";
              const std::string liveCopy = folder + "/.ZoltaNext-install-" + randomUuid() + ".app";
              const std::string abandonedStaging = job.cache + "/" + randomUuid();
              const std::string liveStaging = job.cache + "/" + randomUuid();
              fs::create_directories(abandonedStaging + "/volume");
              for (const auto& copy : {abandonedCopy, liveCopy, abandonedStaging + "/volume/ZoltaNext.app"}) {
                if (test::runProgram("/bin/cp", {"-a", release_->v2(), copy}).status != 0)
                  return std::string("no copy");
              }
              FolderClaim liveCopyClaim = FolderClaim::claim(liveCopy);
              FolderClaim liveStagingClaim = FolderClaim::create(liveStaging);

              std::string problems;
              if (auto outcome = test::outcomeOf([&] { installPackage(job); }); outcome != "installed")
                problems += "outcome " + outcome + "; ";
              if (test::exists(abandonedCopy)) problems += "abandoned copy kept; ";
              if (test::exists(abandonedStaging)) problems += "abandoned staging kept; ";
              if (verifiedVersion(liveCopy) != "2.0\n") problems += "live copy touched; ";
              if (!test::exists(liveStaging)) problems += "live staging removed; ";
              return problems;
            }),
            "");
}

INSTANTIATE_TEST_SUITE_P(
    AsAnOrdinaryUser, ReadOnlyBundles,
    testing::Values(UserCase{"ImageMovedOutOfStaging", PackageKind::diskImage, false},
                    UserCase{"ZipMovedOutOfStaging", PackageKind::incrementalArchive, false},
                    UserCase{"ImageCopiedAcrossFileSystems", PackageKind::diskImage, true},
                    UserCase{"ZipCopiedAcrossFileSystems", PackageKind::incrementalArchive, true}),
    [](const testing::TestParamInfo<UserCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace zolta
