/*
 * Checks which paths validateTargetPath accepts as an update target and what the identity it
 * returns says about a bundle. Each path case builds its layout in a fresh temporary directory,
 * and outcomeOf turns the call into one string, so acceptance and refusal are compared the same
 * way. The write permission cases need root: they give the parent directory an owner and let an
 * unprivileged child make the call. The last tests expect the identity to stay for an untouched
 * bundle, to change after a replacement, and to be refused for a file or a link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "handoff/TargetIdentity.h"
#include "platform/Error.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

using test::TempDir;

// The messages are compared in full, so a change of wording in the checked code has to be made
// here too.
const std::string missing = "现有应用目录不存在或无法访问。";
const std::string cannotOverwrite = "当前应用目录无法覆盖更新，请检查目录权限后重试。";
const std::string notABundle = "现有应用目录无效。";

// Only Error becomes text; an exception of another type leaves this function.
std::string outcomeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.description();
  }
  return "ok";
}

// The name ends up in the test's name, so it must be unique within the suite and hold letters and
// digits only.
struct TargetCase {
  const char* name;
  // Lays out the case below `root` and returns the target path to check.
  std::function<std::string(const std::string& root)> arrange;
  std::string outcome;
};

// GoogleTest finds this through the argument's namespace and prints the name instead of the
// object's raw bytes.
void PrintTo(const TargetCase& target, std::ostream* out) {
  *out << target.name;
}

class TargetPathCheck : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetPathCheck, GivesItsOutcome) {
  TempDir temp;
  std::string target = GetParam().arrange(temp.path());
  EXPECT_EQ(outcomeOf([&] { validateTargetPath(target); }), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, TargetPathCheck,
    ::testing::Values(
        TargetCase{"RealBundle",
                   [](const std::string& root) {
                     std::filesystem::create_directories(root + "/Applications/ZoltaNext.app/Contents");
                     return root + "/Applications/ZoltaNext.app";
                   },
                   "ok"},
        TargetCase{"Missing", [](const std::string& root) { return root + "/ZoltaNext.app"; }, missing},
        TargetCase{"MissingParent", [](const std::string& root) { return root + "/nowhere/ZoltaNext.app"; },
                   missing},
        TargetCase{"ThroughLinkedFolder",
                   [](const std::string& root) {
                     // The last component is a real directory, but its parent is a link:
                     // Applications points to real. The path exists and is still refused, and not
                     // with the message for a missing target.
                     std::filesystem::create_directories(root + "/real/ZoltaNext.app");
                     std::filesystem::create_directory_symlink(root + "/real", root + "/Applications");
                     return root + "/Applications/ZoltaNext.app";
                   },
                   cannotOverwrite},
        TargetCase{"ItselfALink",
                   [](const std::string& root) {
                     std::filesystem::create_directories(root + "/elsewhere/ZoltaNext.app");
                     std::filesystem::create_directory_symlink(root + "/elsewhere/ZoltaNext.app",
                                                               root + "/ZoltaNext.app");
                     return root + "/ZoltaNext.app";
                   },
                   cannotOverwrite},
        TargetCase{"NotCanonicalInForm",
                   [](const std::string& root) {
                     // The double slash leads to the same existing directory, so the spelling of
                     // the path alone causes the refusal.
                     std::filesystem::create_directories(root + "/ZoltaNext.app");
                     return root + "//ZoltaNext.app";
                   },
                   cannotOverwrite},
        TargetCase{"RegularFileNamedApp",
                   [](const std::string& root) {
                     test::writeFile(root + "/ZoltaNext.app", "not a bundle");
                     return root + "/ZoltaNext.app";
                   },
                   notABundle}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Root may write anywhere, so the writable rule is judged by a child that dropped to an unprivileged user.
struct ParentOwnerCase {
  const char* name;
  uid_t parentOwner;
  std::string outcome;
};

void PrintTo(const ParentOwnerCase& parent, std::ostream* out) {
  *out << parent.name;
}

class TargetParentWritable : public ::testing::TestWithParam<ParentOwnerCase> {};

TEST_P(TargetParentWritable, DecidesForTheUnprivilegedUser) {
  ZOLTA_SKIP_WITHOUT_ROOT();
  TempDir temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);  // let the unprivileged child reach the bundle
  std::string parent = temp / "Applications";
  std::string bundle = parent + "/ZoltaNext.app";
  std::filesystem::create_directories(bundle);
  // The umask can narrow what create_directories makes, so the mode is set outright. With 0755
  // only the owner may write, which leaves the owner as the one difference between the cases.
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  // The bundle inside stays with root, so "ok" for the user rests on the parent's owner and not on
  // the bundle's.
  ASSERT_EQ(::chown(parent.c_str(), GetParam().parentOwner, GetParam().parentOwner), 0);

  std::string outcome =
      test::runAsUnprivileged([&] { return outcomeOf([&] { validateTargetPath(bundle); }); });
  EXPECT_EQ(outcome, GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(Parents, TargetParentWritable,
                         ::testing::Values(ParentOwnerCase{"OwnedByRoot", 0, cannotOverwrite},
                                           ParentOwnerCase{"OwnedByTheUser", test::unprivilegedUid, "ok"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(TargetIdentityOfBundle, StaysForAnUntouchedBundleAndChangesForAReplacement) {
  TempDir temp;
  std::string bundle = temp / "ZoltaNext.app";
  std::filesystem::create_directories(bundle + "/Contents");
  TargetIdentity first = validateTargetPath(bundle);
  EXPECT_EQ(validateTargetPath(bundle), first);
  EXPECT_EQ(identity(bundle), first);

  // The old directory lives on under another name, so the copy cannot be given its inode number.
  // Deleting it first would let the file system reuse the number, and the comparison could fail by
  // chance.
  std::filesystem::rename(bundle, temp / "previous.app");
  std::filesystem::copy(temp / "previous.app", bundle, std::filesystem::copy_options::recursive);
  EXPECT_NE(validateTargetPath(bundle), first);
}

TEST(TargetIdentityOfBundle, RefusesWhatIsNotADirectoryAndPassesPlatformErrorsThrough) {
  TempDir temp;
  test::writeFile(temp / "file.app", "x");
  // The link leads to an existing directory, so its refusal shows that the link itself is judged
  // and not what it points to.
  std::filesystem::create_directory_symlink(temp.path(), temp / "link.app");
  EXPECT_EQ(outcomeOf([&] { identity(temp / "file.app"); }), notABundle);
  EXPECT_EQ(outcomeOf([&] { identity(temp / "link.app"); }), notABundle);
  // A missing bundle gives a POSIX error instead of one of the messages above, so domain and code
  // are checked here. Without ADD_FAILURE a call that throws nothing would pass unnoticed.
  try {
    identity(temp / "missing.app");
    ADD_FAILURE() << "a missing bundle has no identity";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), posixErrorDomain);
    EXPECT_EQ(error.code(), ENOENT);
  }
}

}  // namespace
}  // namespace zolta
