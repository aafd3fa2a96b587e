#include "install/Replacement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/Error.h"
#include "platform/Files.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

const std::string linkRefused = "现有应用路径异常，安装已停止。";

// A bundle is recognised by the version text it holds.
void makeBundle(const std::string& path, const std::string& version) {
  std::filesystem::create_directories(path + "/Contents");
  test::writeFile(path + "/Contents/version", version);
}

std::string versionAt(const std::string& path) {
  return test::readFileText(path + "/Contents/version");
}

// The names of everything in `folder`.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  // Includes names that begin with a dot, so leftover staged bundles and backups show up as well.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class Replacement : public ::testing::Test {
 protected:
  // Each test begins with a staged "new" bundle and nothing at the destination; those that need an
  // installed application make one themselves.
  void SetUp() override { makeBundle(staged(), "new"); }
  std::string staged() const { return folder_ / ".ZoltaNext-install-1.app"; }
  std::string destination() const { return folder_ / "ZoltaNext.app"; }
  test::TempDir folder_;
};

TEST_F(Replacement, WithNothingInstalledMovesTheStagedBundleInWithoutBackup) {
  EXPECT_EQ(replaceApplication(staged(), destination()), std::nullopt);
  EXPECT_EQ(versionAt(destination()), "new");
  // The whole folder is compared, which shows both that the staged name is gone and that no backup
  // was left.
  EXPECT_EQ(namesIn(folder_.path()), std::set<std::string>{"ZoltaNext.app"});
}

TEST_F(Replacement, KeepsTheInstalledBundleAsAFreshBackupEveryTime) {
  makeBundle(destination(), "old");
  const auto first = replaceApplication(staged(), destination());
  ASSERT_TRUE(first.has_value());
  // The backup lies beside the destination under a hidden name, with 36 characters between the
  // prefix and ".app" that differ from run to run.
  EXPECT_EQ(parentPath(*first), folder_.path());
  const std::string name = lastComponent(*first);
  EXPECT_EQ(name.rfind(".ZoltaNext-before-", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string(".ZoltaNext-before-").size() + 36 + 4) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".app");
  EXPECT_EQ(versionAt(*first), "old");
  EXPECT_EQ(versionAt(destination()), "new");

  // In the second round the bundle installed by the first becomes the backup. The names must
  // differ, or the "old" backup would be lost.
  makeBundle(staged(), "newer");
  const auto second = replaceApplication(staged(), destination());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(versionAt(*second), "new");
  EXPECT_EQ(versionAt(*first), "old");
  EXPECT_EQ(versionAt(destination()), "newer");
}

// The link leads to a proper bundle, so the refusal concerns the link itself. Afterwards the link,
// the bundle behind it and the staged bundle must all be untouched.
TEST_F(Replacement, RefusesADestinationThatIsALink) {
  test::TempDir elsewhere;
  makeBundle(elsewhere / "ZoltaNext.app", "old");
  std::filesystem::create_directory_symlink(elsewhere / "ZoltaNext.app", destination());
  try {
    replaceApplication(staged(), destination());
    FAIL() << "a linked destination was replaced";
  } catch (const Error& error) {
    EXPECT_EQ(error.description(), linkRefused);
  }
  EXPECT_EQ(std::filesystem::read_symlink(destination()), elsewhere / "ZoltaNext.app");
  EXPECT_EQ(versionAt(elsewhere / "ZoltaNext.app"), "old");
  EXPECT_EQ(versionAt(staged()), "new");
}

// The move fails with EEXIST instead of replacing the target, so both bundles keep their contents.
TEST_F(Replacement, DefaultMoveNeverOverwrites) {
  makeBundle(destination(), "old");
  try {
    moveItem(staged(), destination());
    FAIL() << "the move replaced an existing bundle";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), EEXIST);
  }
  EXPECT_EQ(versionAt(destination()), "old");
  EXPECT_EQ(versionAt(staged()), "new");
}

// A move step that performs the real move except on the calls it is told to fail (counted from 1).
struct FailingMoves {
  const char* label;
  // With an application installed, call 1 moves it aside, call 2 moves the staged bundle in, and
  // call 3 happens only after call 2 fails, to move the backup back.
  std::set<int> failingCalls;
  // What is expected afterwards.
  bool errorOfTheFailedCall;  // otherwise the rollback failure naming the backup
  // The version expected at the destination; an empty text means that nothing may be there.
  const char* atDestination;
  bool backupRemains;
};

// Found by GoogleTest through the type's namespace, so it must stay beside FailingMoves;
// parameters are then printed by label.
void PrintTo(const FailingMoves& moves, std::ostream* out) {
  *out << moves.label;
}

class ReplacementWithFailingMove : public Replacement, public ::testing::WithParamInterface<FailingMoves> {};

TEST_P(ReplacementWithFailingMove, LeavesTheInstalledApplicationRecoverable) {
  makeBundle(destination(), "old");
  int calls = 0;
  std::string lastBackup;
  const MoveStep move = [&](const std::string& from, const std::string& to) {
    ++calls;
    // Noted before the failure is thrown, so the intended backup name is known even when moving
    // aside fails. The move back starts from the backup and does not overwrite it.
    if (from == destination()) lastBackup = to;
    if (GetParam().failingCalls.count(calls) != 0) throw failure("move " + std::to_string(calls) + " failed");
    moveItem(from, to);
  };
  std::string reported;
  try {
    replaceApplication(staged(), destination(), move);
  } catch (const Error& error) {
    reported = error.description();
  }
  // The set is ordered, so this is the earliest failing call, whose error must come through
  // unchanged when the old application is in place.
  const int failedCall = *GetParam().failingCalls.begin();
  if (GetParam().errorOfTheFailedCall) {
    EXPECT_EQ(reported, "move " + std::to_string(failedCall) + " failed");
  } else {
    // With the destination empty, the message must name the backup's exact path, since that is
    // where the old application can be found.
    EXPECT_EQ(reported, "更新未完成，原应用已保留在：" + lastBackup + "。请恢复原应用后重新检查更新。");
  }
  if (*GetParam().atDestination != '\0') {
    EXPECT_EQ(versionAt(destination()), GetParam().atDestination);
  } else {
    EXPECT_FALSE(test::exists(destination()));
  }
  EXPECT_EQ(test::exists(lastBackup), GetParam().backupRemains);
  if (GetParam().backupRemains) {
    EXPECT_EQ(versionAt(lastBackup), "old");
  }
  EXPECT_EQ(versionAt(staged()), "new") << "the staged bundle is never moved by a failed run";
}

// Failing call 1 changes nothing. Failing call 2 alone lets call 3 restore "old", which uses up
// the backup. Failing 2 and 3 leaves the destination empty and "old" in the backup.
const FailingMoves failingMoves[] = {
    {"MovingAsideFails", {1}, true, "old", false},
    {"MovingInFailsAndRollbackWorks", {2}, true, "old", false},
    {"MovingInAndRollbackFail", {2, 3}, false, "", true},
};

// The label becomes part of the test's name, so labels must be unique and made of letters, digits
// or underscores.
std::string movesLabel(const ::testing::TestParamInfo<FailingMoves>& moves) {
  return moves.param.label;
}

INSTANTIATE_TEST_SUITE_P(Moves, ReplacementWithFailingMove, ::testing::ValuesIn(failingMoves), movesLabel);

// With no backup to restore, the error of the move itself is reported and the staged bundle stays
// where it was.
TEST_F(Replacement, MovingInFailsWithNothingInstalled) {
  const MoveStep failing = [](const std::string&, const std::string&) { throw failure("no move"); };
  try {
    replaceApplication(staged(), destination(), failing);
    FAIL();
  } catch (const Error& error) {
    EXPECT_EQ(error.description(), "no move");
  }
  EXPECT_FALSE(test::exists(destination()));
  EXPECT_EQ(versionAt(staged()), "new");
}

}  // namespace
}  // namespace zolta
