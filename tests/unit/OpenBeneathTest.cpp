#include "platform/OpenBeneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;

struct BeneathCase {
  const char* relative;
  int flags;
  int error;  // 0: opened
};

// One tree for every case: a/b/file, a link to a folder on the way, a link as the object itself, and a
// folder outside that neither may reach.
const BeneathCase beneathCases[] = {
    {"a/b/file", O_RDONLY, 0},
    {"a/b", O_RDONLY | O_DIRECTORY, 0},
    {"a/b/new", O_WRONLY | O_CREAT | O_EXCL, 0},
    {"a/b/file", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
    {"a/missing/file", O_RDONLY, ENOENT},
    {"a/b/file/more", O_RDONLY, ENOTDIR},
    {"a/outside/secret", O_RDONLY, ENOTDIR},  // a link to a folder on the way
    {"a/outside/new", O_WRONLY | O_CREAT, ENOTDIR},
    {"a/b/linked", O_RDONLY, ELOOP},  // the object is a link
    {"a/../a/b/file", O_RDONLY, EINVAL},
    {"a//b/file", O_RDONLY, EINVAL},
    {"/etc/hostname", O_RDONLY, EINVAL},
    {"", O_RDONLY, EINVAL},
};

class OpenBeneath : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tree/a/b");
    fs::create_directories(dir_ / "elsewhere");
    test::writeFile(dir_ / "tree/a/b/file", "inside", 0644);
    test::writeFile(dir_ / "elsewhere/secret", "outside", 0644);
    fs::create_symlink(dir_ / "elsewhere", dir_ / "tree/a/outside");
    fs::create_symlink("file", dir_ / "tree/a/b/linked");
    tree_ = UniqueFd(::open((dir_ / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(tree_);
  }

  UniqueFd open(const BeneathCase& c) const {
    return GetParam() ? openBeneathByDescent(tree_.get(), c.relative, c.flags, 0600)
                      : openBeneath(tree_.get(), c.relative, c.flags, 0600);
  }

  test::TempDir dir_;
  UniqueFd tree_;
};

TEST_P(OpenBeneath, OpensOnlyWhatLiesBelowWithoutALinkOnTheWay) {
  for (const BeneathCase& c : beneathCases) {
    SCOPED_TRACE(c.relative);
    errno = 0;
    UniqueFd fd = open(c);
    EXPECT_EQ(static_cast<bool>(fd), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
  }
  // The descriptor is close-on-exec, and a created file has the mode asked for (less the umask).
  UniqueFd created = open({"a/b/another", O_WRONLY | O_CREAT | O_EXCL, 0});
  ASSERT_TRUE(created);
  EXPECT_TRUE(::fcntl(created.get(), F_GETFD) & FD_CLOEXEC);
  struct stat status {};
  ASSERT_EQ(::fstat(created.get(), &status), 0);
  EXPECT_EQ(status.st_mode & 0700, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Ways, OpenBeneath, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& way) {
                           return way.param ? "ComponentByComponent" : "AsTheKernelOffers";
                         });

}  // namespace
}  // namespace zolta
