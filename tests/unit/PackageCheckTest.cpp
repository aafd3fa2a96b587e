/*
 * Runs checkPackageFile on real folders and files in temporary directories. Each case starts from
 * a private 0700 folder holding a correct package, applies one change, and then compares the
 * outcome text and the folder's final mode. Size and digest are computed from the same content in
 * every case, so a refusal can only stem from the folder or the kind of file. On success the
 * returned descriptor is read back to show that it refers to the expected bytes.
 */
#include "install/PackageCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "payload/Digest.h"
#include "platform/Error.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;

const std::string content = "the proved package";

// lstat describes the path itself, not what a link points to. The mask drops the file type and
// keeps the permission, set-id and sticky bits, so the result compares directly with literals such
// as 0755.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Reads by explicit offset, so the result does not depend on where the descriptor's position was
// left. A read error ends the loop like end of file and gives the bytes so far.
std::string readAll(int fd) {
  std::string bytes;
  char buffer[256];
  for (off_t at = 0;;) {
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, at);
    if (count <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(count));
    at += count;
  }
}

// The package's folder and file are judged through descriptors: another user's folder is refused, the user's
// own folder that others could write is repaired before the package is opened, and only a plain, single-link
// file of the user's is taken.
TEST(PackageCheck, TheFolderMustBeTheUsersAndTheFileAPlainOneOfTheirs) {
  struct Case {
    const char* name;
    // Giving a file to another user takes root, so these cases are passed over, not failed, in an
    // ordinary run.
    bool needsRoot;
    std::function<void(const std::string& folder, const std::string& package)> change;
    std::string outcome;  // "accepted" or the refusal
    // Checked for refusals too. The repair clears group and other write only: 0775 and 0777 both
    // become 0755, while a 0700 folder stays as it was.
    mode_t folderModeAfter;
  };
  const std::string invalid = "更新安装包文件无效。";
  const std::vector<Case> cases = {
      {"a private folder", false, [](auto&, auto&) {}, "accepted", 0700},
      {"a group-writable folder of the user's", false,
       [](const std::string& folder, auto&) { ::chmod(folder.c_str(), 0775); }, "accepted", 0755},
      {"a folder of the user's that anyone may write", false,
       [](const std::string& folder, auto&) { ::chmod(folder.c_str(), 0777); }, "accepted", 0755},
      {"a folder of another user", true,
       [](const std::string& folder, auto&) {
         ASSERT_EQ(::chown(folder.c_str(), test::unprivilegedUid, test::unprivilegedGid), 0);
       },
       invalid, 0700},
      {"a package of another user", true,
       [](auto&, const std::string& package) {
         ASSERT_EQ(::chown(package.c_str(), test::unprivilegedUid, test::unprivilegedGid), 0);
       },
       invalid, 0700},
      {"a package with a second link", false,
       [](const std::string& folder, const std::string& package) {
         fs::create_hard_link(package, folder + "/second");
       },
       invalid, 0700},
      {"a link to the package", false,
       [](const std::string& folder, const std::string& package) {
         // The link is relative and resolves inside the folder to the real package, so following
         // it would find the right size and digest. Only refusing the link itself gives the
         // expected outcome.
         fs::rename(package, folder + "/real");
         fs::create_symlink("real", package);
       },
       invalid, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !test::runningAsRoot()) continue;
    test::TempDir dir;
    const std::string folder = dir / "cache";
    // The mode is set explicitly afterwards because the one given at creation depends on the
    // umask.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    const std::string package = folder + "/image.dmg";
    test::writeFile(package, content, 0600);
    c.change(folder, package);
    std::string outcome = "accepted";
    try {
      UniqueFd proved = checkPackageFile(package, std::int64_t(content.size()), sha256Hex(content));
      EXPECT_EQ(readAll(proved.get()), content);
    } catch (const Error& error) {
      outcome = error.description();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(modeOf(folder), c.folderModeAfter);
  }
}

}  // namespace
}  // namespace zolta
