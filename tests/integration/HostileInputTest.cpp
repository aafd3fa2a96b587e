// Broken and hostile input reaching the install: a disk that fills during the copy, an image cut short and
// padded back to its size, a zip bomb. The download's own edges (full disk, lying sizes, redirects to plain
// http) are tested in ResumableDownloadTest.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "payload/Digest.h"
#include "platform/Error.h"
#include "support/PipelineRun.h"
#include "support/Release.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using test::backupsIn;
using test::hasStagedCopy;
using test::outcomeOf;
using test::verifiedVersion;

const std::string dittoFailure = describe(std::make_exception_ptr(toolFailure("ditto")));

// What the files of a tree take on a tmpfs: whole pages.
std::uintmax_t pagesOfTree(const std::string& root) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink()) total += (entry.file_size() + 4095) / 4096 * 4096;
  }
  return total;
}

std::uintmax_t usedBytes(const std::string& folder) {
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) != 0) return 0;
  return (space.f_blocks - space.f_bfree) * space.f_frsize;
}

class HostileInput : public test::ReleaseFixture<> {
 protected:
  void SetUp() override { fs::create_directories(place_.cache()); }

  std::string image() const { return place_.cache() + "/" + release_->payload.sha256 + ".dmg"; }

  test::TempDir home_;
  test::PipelinePlace place_{home_.path()};
};

TEST_F(HostileInput, AFullDiskDuringTheCopyLeavesTheOriginalAndRemovesTheStagedCopy) {
  fs::copy_file(release_->image(), image());
  // The install folder's file system holds the installed application and half of the new one.
  const std::uintmax_t size = pagesOfTree(release_->v1()) + pagesOfTree(release_->v2()) / 2;
  std::string seen = test::runInChild([&] {
    fs::create_directories(place_.applications());
    if (auto failed = test::mountPrivateTmpfs(place_.applications(), std::to_string(size / 1024) + "k");
        !failed.empty()) {
      return failed;
    }
    test::installCopy(place_, release_->v1());
    std::string outcome = outcomeOf([&] {
      installPackage(test::pipelineJob(place_, release_->payload, PackageKind::diskImage, image()));
    });
    return outcome + " | " + verifiedVersion(place_.destination()) +
           " | staged copy left: " + std::to_string(hasStagedCopy(place_.applications())) +
           " | backups: " + std::to_string(backupsIn(place_.applications()).size());
  });
  EXPECT_EQ(seen, dittoFailure + " | 1.0\n | staged copy left: 0 | backups: 0");
  // Not the package's fault: it stays for the next attempt.
  EXPECT_TRUE(test::exists(image()));
}

TEST_F(HostileInput, AnImageCutShortAndPaddedToItsSizeIsDeleted) {
  std::string bytes = test::readFileText(release_->image());
  const std::size_t kept = bytes.size() / 2;
  test::writeFile(image(), bytes.substr(0, kept) + std::string(bytes.size() - kept, '\0'));
  test::installCopy(place_, release_->v1());
  EXPECT_EQ(outcomeOf([&] {
              installPackage(test::pipelineJob(place_, release_->payload, PackageKind::diskImage, image()));
            }),
            "安装包校验不一致，请重新下载。");
  EXPECT_FALSE(test::exists(image()));
  EXPECT_EQ(verifiedVersion(place_.destination()), "1.0\n");
}

TEST_F(HostileInput, AZipBombIsRefusedBeforeItFillsTheDiskOrTheMemory) {
  // The new application plus 1 GiB of zeros deflated to about 1 MiB, all under ZoltaNext.app/.
  const std::string bomb = home_ / "bomb.zip";
  // The file of zeros is sparse, so that making the bomb takes no disk either.
  const std::string tree = home_ / "bomb";
  fs::create_directories(tree);
  fs::copy(release_->v2(), tree + "/ZoltaNext.app",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  test::writeFile(tree + "/ZoltaNext.app/Contents/Resources/zeros.bin", "");
  fs::resize_file(tree + "/ZoltaNext.app/Contents/Resources/zeros.bin", std::uintmax_t(1) << 30);
  auto made =
      test::runProgram("/bin/sh", {"-c", "cd \"$1\" && zip -q -r -y \"$2\" ZoltaNext.app", "sh", tree, bomb});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_LT(fs::file_size(bomb), 8u << 20);  // a few MiB: the application and the deflated zeros
  Payload payload = release_->payload;
  payload.incrementalArchive =
      IncrementalArchive{payload.url, digest(bomb), std::int64_t(fs::file_size(bomb))};
  test::installCopy(place_, release_->v1());

  std::string seen = test::runInChild([&] {
    // The cache, where the archive is unpacked, is a file system of 64 MiB.
    if (auto failed = test::mountPrivateTmpfs(place_.cache(), "64m"); !failed.empty()) return failed;
    const std::string package = place_.cache() + "/ZoltaNext-Update.zip";
    fs::copy_file(bomb, package);
    const std::uintmax_t usedBefore = usedBytes(place_.cache());
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::string outcome = outcomeOf([&] {
      installPackage(test::pipelineJob(place_, payload, PackageKind::incrementalArchive, package));
    });
    ::getrusage(RUSAGE_SELF, &after);
    const long grownKiB = after.ru_maxrss - before.ru_maxrss;
    return outcome + " | memory grew by less than 32 MiB: " + std::to_string(grownKiB < 32 * 1024) +
           " | cache grew: " + std::to_string(usedBytes(place_.cache()) > usedBefore);
  });
  EXPECT_EQ(seen, dittoFailure + " | memory grew by less than 32 MiB: 1 | cache grew: 0");
  EXPECT_EQ(verifiedVersion(place_.destination()), "1.0\n");
  EXPECT_FALSE(hasStagedCopy(place_.applications()));
}

}  // namespace
}  // namespace zolta
