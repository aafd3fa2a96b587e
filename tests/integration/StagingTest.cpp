/*
 * Runs Staging against real packages: the tests build an application tree, pack it as a squashfs
 * image or a zip, and hand it to Staging::stage with a cache folder and an expected team. A good
 * package must yield an application inside a folder of its own in the cache, while a bad one must
 * throw an Error whose description names the tool or check that refused it. In both cases the
 * cache must end up empty, which is how a leftover folder is noticed. The last tests repeat this
 * as an unprivileged user and with folder locks that fail.
 */
#include "install/Staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "BuildSettings.h"
#include "install/StagedCopy.h"
#include "platform/Error.h"
#include "platform/FolderClaim.h"
#include "platform/Uuid.h"
#include "support/BundleFixture.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;

// A squashfs image of the folder `source`, made the way the vendor makes the full disk image.
void makeImage(const std::string& source, const std::string& image) {
  const auto made = test::runProgram("/usr/bin/mksquashfs",
                                     {source, image, "-comp", "zstd", "-noappend", "-quiet", "-no-progress"});
  // A fatal assertion leaves only this helper, not the test that called it, so a failed build also
  // shows up later as a staging failure.
  ASSERT_EQ(made.status, 0) << made.err;
}

class StagingTest : public ::testing::Test {
 protected:
  std::string cache() const { return folder_ / "cache"; }
  std::string source() const { return folder_ / "source"; }
  std::string image() const { return folder_ / "ZoltaNext.dmg"; }
  std::string archive() const { return folder_ / "ZoltaNext.zip"; }

  void SetUp() override {
    fs::create_directories(cache());
    fs::create_directories(source());
  }

  // Stages and releases; returns the failure's description, or empty when staging succeeded.
  std::string stageAndRelease(const std::string& package, PackageKind kind,
                              std::string_view team = zoltaTeam) const {
    try {
      // The staging object lives inside the try block, so its destructor has run before a
      // description is returned and callers may inspect the cache at once.
      Staging staging = Staging::stage(package, kind, team, cache());
      EXPECT_TRUE(test::exists(staging.application() + "/Contents/Info.plist"));
      staging.release();
      return {};
    } catch (const Error& error) {
      return error.description();
    }
  }

  // Counts any entry, so even an empty leftover folder makes this false.
  bool cacheIsEmpty() const { return fs::is_empty(cache()); }

  test::TempDir folder_;
};

TEST_F(StagingTest, GoodImageYieldsTheVerifiedApplicationInAFolderOfItsOwn) {
  test::makeSignedBundle(source());
  makeImage(source(), image());
  Staging first = Staging::stage(image(), PackageKind::diskImage, zoltaTeam, cache());
  // Staged while the first is still held, to show that two stagings of one image do not collide.
  Staging second = Staging::stage(image(), PackageKind::diskImage, zoltaTeam, cache());
  EXPECT_NE(first.folder(), second.folder());
  EXPECT_EQ(fs::path(first.folder()).parent_path(), cache());
  EXPECT_TRUE(isUuidText(fs::path(first.folder()).filename().string()));
  EXPECT_EQ(first.application(), first.folder() + "/volume/ZoltaNext.app");
  EXPECT_EQ(test::readFileText(first.application() + "/Contents/Resources/readme.txt"),
            test::readFileText(source() + "/ZoltaNext.app/Contents/Resources/readme.txt"));
  first.release();
  EXPECT_FALSE(test::exists(first.folder()));
  // Releasing again must be harmless, and the second staging must still be releasable after it.
  first.release();
  second.release();
  EXPECT_TRUE(cacheIsEmpty());
}

TEST_F(StagingTest, ReleaseOnDestruction) {
  test::makeSignedBundle(source());
  makeImage(source(), image());
  { const Staging staging = Staging::stage(image(), PackageKind::diskImage, zoltaTeam, cache()); }
  // No release was called, so the destructor at the end of the inner block must have emptied the
  // cache.
  EXPECT_TRUE(cacheIsEmpty());
}

// One refused image: make writes it at the given path, and tool is the program whose failure must
// be reported. The makers capture nothing, which lets lambdas convert to this plain function
// pointer.
struct BadImage {
  const char* label;
  void (*make)(const std::string& source, const std::string& image);
  std::string_view tool;
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const BadImage& bad, std::ostream* out) {
  *out << bad.label;
}

class StagingBadImage : public StagingTest, public ::testing::WithParamInterface<BadImage> {};

TEST_P(StagingBadImage, FailsWithTheToolAndRemovesTheStagingFolder) {
  GetParam().make(source(), image());
  EXPECT_EQ(stageAndRelease(image(), PackageKind::diskImage), toolFailure(GetParam().tool).description());
  EXPECT_TRUE(cacheIsEmpty());
}

// The tool shows which check must stop each case: hdiutil for files that do not open as an image,
// codesign for wrong contents or signer, spctl for an expired signer.
const BadImage badImages[] = {
    {"WithoutTheApplication",
     [](const std::string& source, const std::string& image) {
       test::makeSignedBundle(source, {}, test::testSigner("leaf"), "Other.app");
       makeImage(source, image);
     },
     "codesign"},
    {"NotAnImage", [](const std::string&, const std::string& image) { test::writeFile(image, "garbage"); },
     "hdiutil"},
    {"Truncated",
     [](const std::string& source, const std::string& image) {
       test::makeSignedBundle(source);
       makeImage(source, image);
       // The first 4096 bytes keep the squashfs superblock, so unlike the garbage case this file
       // still begins like an image.
       ASSERT_EQ(::truncate(image.c_str(), 4096), 0);
     },
     "hdiutil"},
    // The signing tool refuses such a link, so it is placed after signing, as a tampered image would hold it.
    {"LinkLeavingTheBundle",
     [](const std::string& source, const std::string& image) {
       test::makeSignedBundle(source);
       // From Contents/Resources, two steps up reach ZoltaNext.app and the third reaches the
       // folder holding it, so the link leaves the bundle by one level.
       fs::create_symlink("../../..", source + "/ZoltaNext.app/Contents/Resources/outside");
       makeImage(source, image);
     },
     "codesign"},
    {"SignedByAnotherTeam",
     [](const std::string& source, const std::string& image) {
       test::makeSignedBundle(source, {}, test::testSigner("other-team-leaf"));
       makeImage(source, image);
     },
     "codesign"},
    {"ExpiredSigner",
     [](const std::string& source, const std::string& image) {
       test::makeSignedBundle(source, {}, test::testSigner("expired-leaf"));
       makeImage(source, image);
     },
     "spctl"},
};

// The label becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
std::string badImageLabel(const ::testing::TestParamInfo<BadImage>& bad) {
  return bad.param.label;
}

INSTANTIATE_TEST_SUITE_P(Images, StagingBadImage, ::testing::ValuesIn(badImages), badImageLabel);

TEST_F(StagingTest, ChecksTheManifestsTeam) {
  test::makeSignedBundle(source());
  makeImage(source(), image());
  // The image is a good one and only the team argument differs, which proves that the signer is
  // compared with the caller's team and not a built-in one.
  EXPECT_EQ(stageAndRelease(image(), PackageKind::diskImage, "ZZZZZZZZZZ"),
            toolFailure("codesign").description());
  EXPECT_TRUE(cacheIsEmpty());
}

TEST_F(StagingTest, IncrementalArchiveIsValidatedUnpackedAndVerified) {
  test::makeSignedBundle(source());
  test::writeZip(archive(), test::membersOfTree(source() + "/ZoltaNext.app", "ZoltaNext.app"));
  Staging staging = Staging::stage(archive(), PackageKind::incrementalArchive, zoltaTeam, cache());
  const auto readme = "/Contents/Resources/current";
  // read_symlink throws on a regular file, so this also proves that the link was unpacked as a
  // link.
  EXPECT_EQ(fs::read_symlink(staging.application() + readme), "readme.txt");
  EXPECT_EQ(::access((staging.application() + "/Contents/MacOS/ZoltaNext").c_str(), X_OK), 0);
  staging.release();
  EXPECT_TRUE(cacheIsEmpty());
}

TEST_F(StagingTest, RefusedArchiveIsNeverUnpacked) {
  test::TempDir outside;
  test::makeSignedBundle(source());
  auto members = test::membersOfTree(source() + "/ZoltaNext.app", "ZoltaNext.app");
  members.push_back(test::zipLink("ZoltaNext.app/Contents/escape", outside.path()));
  // This member's path runs through the link above, so an unpacker that followed it would write
  // into the outside folder.
  members.push_back(test::zipFile("ZoltaNext.app/Contents/escape/evil", "e"));
  test::writeZip(archive(), members);
  EXPECT_EQ(stageAndRelease(archive(), PackageKind::incrementalArchive), "增量安装包包含无效链接。");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(cacheIsEmpty());
}

// The installer runs as the user, who cannot empty read-only folders without first making them writable.
TEST_F(StagingTest, UnprivilegedReleaseRemovesReadOnlyFolders) {
  test::makeSignedBundle(source());
  // Set before packing so that the image carries the mode; entries of a folder without write
  // permission cannot be deleted by an ordinary user.
  fs::permissions(source() + "/ZoltaNext.app/Contents/Resources", fs::perms(0555));
  makeImage(source(), image());
  if (test::runningAsRoot()) {
    // The unprivileged user must be able to create the staging folder here; when not root, the
    // tests already own it.
    ASSERT_EQ(::chown(cache().c_str(), test::unprivilegedUid, test::unprivilegedGid), 0);
  }
  // Another user needs search permission on the parent folder to reach the image and the cache.
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  const std::string outcome = test::runAsUnprivileged([&] {
    std::string result = stageAndRelease(image(), PackageKind::diskImage);
    // Joins the failure text and the cache's state, so one comparison with "empty" covers both.
    return result + (fs::is_empty(cache()) ? "empty" : "left behind");
  });
  EXPECT_EQ(outcome, "empty");
}

// A file system that cannot lock folders: every lock call fails with `refusal`, as the NFS client's does
// (EBADF for a folder, which is never open for writing), or one without locks (ENOLCK, EOPNOTSUPP).
class FolderLocksRefused {
 public:
  explicit FolderLocksRefused(int err) : previous_(FolderClaim::replaceLockCall(refuse)) { refusal = err; }
  ~FolderLocksRefused() { FolderClaim::replaceLockCall(previous_); }
  FolderLocksRefused(const FolderLocksRefused&) = delete;
  FolderLocksRefused& operator=(const FolderLocksRefused&) = delete;

 private:
  // Static because refuse has no object to read from, so only one instance may be active at a
  // time.
  static inline int refusal = 0;
  static int refuse(int, int) {
    errno = refusal;
    return -1;
  }
  FolderClaim::LockCall previous_;
};

// Claims then hold without a lock, and the clean-up, which can take no lock either, removes nothing: neither
// what a killed run left nor, above all, a live run's folders.
TEST_F(StagingTest, OnAFileSystemThatCannotLockFoldersStagingWorksAndNothingIsRemoved) {
  test::makeSignedBundle(source());
  makeImage(source(), image());
  for (int refusal : {EBADF, ENOLCK, EOPNOTSUPP}) {
    SCOPED_TRACE(std::strerror(refusal));
    FolderLocksRefused refused(refusal);
    // Declared after the lock replacement and so destroyed before it: this staging never sees
    // working locks.
    std::optional<Staging> live;
    ASSERT_NO_THROW(live = Staging::stage(image(), PackageKind::diskImage, zoltaTeam, cache()));
    const std::string abandoned = cache() + "/" + randomUuid();
    fs::create_directory(abandoned);
    Staging::removeAbandoned(cache());
    EXPECT_TRUE(test::exists(live->application() + "/Contents/Info.plist"));
    EXPECT_TRUE(test::exists(abandoned));

    // The application moved out of staging is claimed on the way, as the install does.
    const std::string copy = folder_ / ("copy-" + std::to_string(refusal) + ".app");
    FolderClaim copyClaim;
    // The copy lies outside the cache and has the error number in its name, as in copy-9.app for
    // EBADF, so the rounds do not collide.
    ASSERT_NO_THROW(copyClaim = makeStagedCopy(live->application(), copy, live->folder()));
    EXPECT_TRUE(copyClaim.held());
    EXPECT_FALSE(FolderClaim::removeIfUnclaimed(copy));
    EXPECT_TRUE(test::exists(copy + "/Contents/Info.plist"));
    live->release();
    // The clean-up left this folder in place, so it is removed by hand for the final check.
    fs::remove(abandoned);
  }
  EXPECT_TRUE(cacheIsEmpty());
}

}  // namespace
}  // namespace zolta
