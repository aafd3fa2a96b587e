/*
 * Checks the permit file that lets an update go ahead: when checkUpdatePermit refuses it, and what
 * publishUpdateReady and consumeUpdatePermit leave in its folder. PermitFixture lays out a valid
 * permit; the tests then disturb it and compare the exact message or the names left behind. The
 * calls build on each other: a first check without an identity returns that of the permit file,
 * and later calls take it and refuse once another file is in its place. Some cases need root,
 * because they change owners or intercept opens of the permit.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "handoff/UpdatePermit.h"
#include "platform/Error.h"
#include "platform/Uuid.h"
#include "support/OpenGate.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

using test::TempDir;
using test::writeFile;

// The messages differ by rule, so a case also proves which rule refused: a permit that is gone
// gives `revoked`, one replaced by another valid file gives `changed`.
const std::string folderInvalid = "更新许可目录无效，请从客户端重新发起更新。";
const std::string fileInvalid = "更新许可文件无效，请从客户端重新发起更新。";
const std::string revoked = "更新许可已撤销，请从客户端重新发起更新。";
const std::string changed = "更新许可已变化，请从客户端重新发起更新。";
const std::string contentInvalid = "更新许可无效，请从客户端重新发起更新。";
const std::string readyExists = "更新确认已存在或无法写入，请从客户端重新发起更新。";

std::string lowerUuid() {
  std::string text = randomUuid();
  // The character is taken as unsigned char because tolower is undefined for negative values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The message of what `action` threw, or "" when it returned.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.description();
  }
  return "";
}

// The iterator leaves out only "." and "..", so a leftover temporary file shows up even under a
// hidden name. The set makes the comparison independent of directory order.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// A permit as the client writes it: a 0700 folder holding the token in a 0600 file.
struct PermitFixture {
  // `folder` is initialised from `temp`, so `temp` has to stay declared before it.
  TempDir temp;
  std::string folder = temp / "handoff";
  UpdateRequest request;

  PermitFixture() {
    ::mkdir(folder.c_str(), 0700);
    request = UpdateRequest{"/Applications/ZoltaNext.app", 4242, folder + "/update.permit", lowerUuid(),
                            std::nullopt};
    // The file holds the token and nothing else; FileWithLineFeed shows that even one line feed
    // after it is refused.
    writeFile(request.permit, request.token, 0600);
  }

  std::string ready() const { return request.permit + ".ready"; }

  // Puts a new file with the same content and rules in the permit's place (another inode).
  void replacePermit() const {
    // The new file is written beside the old one and renamed over it. Both exist at once, so their
    // inode numbers must differ; deleting first could hand the old number to the new file and hide
    // the change.
    std::string fresh = folder + "/fresh";
    writeFile(fresh, request.token, 0600);
    std::filesystem::rename(fresh, request.permit);
  }
};

struct RefusedPermit {
  const char* name;
  std::function<void(PermitFixture&)> arrange;
  // A reference to one of the strings above, which live for the whole run. A message built on the
  // spot would be gone by the time the test reads it.
  const std::string& message;
};

void PrintTo(const RefusedPermit& permit, std::ostream* out) {
  *out << permit.name;
}

class PermitCheckRefuses : public ::testing::TestWithParam<RefusedPermit> {};

TEST_P(PermitCheckRefuses, WithItsMessage) {
  PermitFixture fixture;
  GetParam().arrange(fixture);
  // A skip inside `arrange` leaves only that function. Without this return the body would go on
  // with an undisturbed permit, which is accepted, and the case would fail instead of being
  // skipped.
  if (IsSkipped()) return;
  EXPECT_EQ(failureOf([&] { checkUpdatePermit(fixture.request, std::nullopt); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    PermitFolderAndFile, PermitCheckRefuses,
    ::testing::Values(
        RefusedPermit{"FolderMode0750", [](PermitFixture& f) { ::chmod(f.folder.c_str(), 0750); },
                      folderInvalid},
        RefusedPermit{"FolderMode0755", [](PermitFixture& f) { ::chmod(f.folder.c_str(), 0755); },
                      folderInvalid},
        RefusedPermit{"FolderWithSetGid", [](PermitFixture& f) { ::chmod(f.folder.c_str(), 02700); },
                      folderInvalid},
        RefusedPermit{"FolderOfAnotherOwner",
                      [](PermitFixture& f) {
                        ZOLTA_SKIP_WITHOUT_ROOT();
                        // Only the folder changes hands; the permit inside keeps its owner, so the
                        // refusal is the folder's.
                        ASSERT_EQ(::chown(f.folder.c_str(), test::unprivilegedUid, test::unprivilegedGid), 0);
                      },
                      folderInvalid},
        RefusedPermit{"FolderThroughLink",
                      [](PermitFixture& f) {
                        // The link leads to the valid folder, so everything but the path is in
                        // order.
                        std::filesystem::create_directory_symlink(f.folder, f.temp / "linked");
                        f.request.permit = f.temp / "linked/update.permit";
                      },
                      folderInvalid},
        RefusedPermit{"FolderIsAFile",
                      [](PermitFixture& f) {
                        // The file has mode 0700, as the folder should, which leaves its type as
                        // the fault.
                        writeFile(f.temp / "plain", f.request.token, 0700);
                        f.request.permit = f.temp / "plain/update.permit";
                      },
                      folderInvalid},
        RefusedPermit{"FolderGone", [](PermitFixture& f) { std::filesystem::remove_all(f.folder); }, revoked},
        RefusedPermit{"FileMissing", [](PermitFixture& f) { ::unlink(f.request.permit.c_str()); }, revoked},
        RefusedPermit{"FileIsLinkToValidPermit",
                      [](PermitFixture& f) {
                        std::string real = f.folder + "/real.permit";
                        // The link's target is the valid permit under another name. The refusal is
                        // the same as for a missing permit, so the link is not followed.
                        std::filesystem::rename(f.request.permit, real);
                        std::filesystem::create_symlink(real, f.request.permit);
                      },
                      revoked},
        RefusedPermit{"FileWithLineFeed",
                      [](PermitFixture& f) { writeFile(f.request.permit, f.request.token + "\n", 0600); },
                      fileInvalid},
        RefusedPermit{"FileShort",
                      [](PermitFixture& f) { writeFile(f.request.permit, f.request.token.substr(1), 0600); },
                      fileInvalid},
        RefusedPermit{"FileMode0644", [](PermitFixture& f) { ::chmod(f.request.permit.c_str(), 0644); },
                      fileInvalid},
        RefusedPermit{"FileMode0400", [](PermitFixture& f) { ::chmod(f.request.permit.c_str(), 0400); },
                      fileInvalid},
        RefusedPermit{"FileWithSecondHardLink",
                      [](PermitFixture& f) {
                        // The second name raises the link count to 2, while content, mode and
                        // owner stay as they were.
                        ASSERT_EQ(::link(f.request.permit.c_str(), (f.folder + "/second").c_str()), 0);
                      },
                      fileInvalid},
        RefusedPermit{"FileOfAnotherOwner",
                      [](PermitFixture& f) {
                        ZOLTA_SKIP_WITHOUT_ROOT();
                        ASSERT_EQ(::chown(f.request.permit.c_str(), test::unprivilegedUid, 0), 0);
                      },
                      fileInvalid},
        RefusedPermit{"FileIsAFolder",
                      [](PermitFixture& f) {
                        ::unlink(f.request.permit.c_str());
                        ::mkdir(f.request.permit.c_str(), 0600);
                      },
                      fileInvalid},
        // A FIFO would stall a blocking open; it must be refused at once.
        RefusedPermit{"FileIsAFifo",
                      [](PermitFixture& f) {
                        ::unlink(f.request.permit.c_str());
                        ASSERT_EQ(::mkfifo(f.request.permit.c_str(), 0600), 0);
                      },
                      fileInvalid},
        RefusedPermit{"FileHoldsAnotherToken",
                      [](PermitFixture& f) { writeFile(f.request.permit, lowerUuid(), 0600); },
                      contentInvalid},
        RefusedPermit{"FileHoldsUpperCaseToken",
                      [](PermitFixture& f) { writeFile(f.request.permit, randomUuid(), 0600); },
                      contentInvalid}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(PermitCheck, AcceptsTheClientsPermitAndPinsItsFile) {
  PermitFixture fixture;
  TargetIdentity pinned = checkUpdatePermit(fixture.request, std::nullopt);
  struct stat status {};
  ASSERT_EQ(::stat(fixture.request.permit.c_str(), &status), 0);
  // The identity is the permit file's device and inode number, compared here with a separate stat.
  // Passing it to the next check gives it back, and checking adds nothing to the folder.
  EXPECT_EQ(pinned, (TargetIdentity{status.st_dev, status.st_ino}));
  EXPECT_EQ(checkUpdatePermit(fixture.request, pinned), pinned);
  EXPECT_EQ(namesIn(fixture.folder), (std::set<std::string>{"update.permit"}));
}

TEST(PermitCheck, LaterChecksRefuseAReplacedOrDeletedPermit) {
  PermitFixture replaced;
  TargetIdentity pinned = checkUpdatePermit(replaced.request, std::nullopt);
  replaced.replacePermit();
  // The new file is valid in itself, so a check without an identity accepts it. Only the pinned
  // identity tells the two files apart.
  EXPECT_NE(checkUpdatePermit(replaced.request, std::nullopt), pinned);
  EXPECT_EQ(failureOf([&] { checkUpdatePermit(replaced.request, pinned); }), changed);

  PermitFixture deleted;
  pinned = checkUpdatePermit(deleted.request, std::nullopt);
  ::unlink(deleted.request.permit.c_str());
  EXPECT_EQ(failureOf([&] { checkUpdatePermit(deleted.request, pinned); }), revoked);
}

TEST(PermitReady, PublishLeavesExactlyPermitAndReadyFileThenConsumeRemovesBoth) {
  PermitFixture fixture;
  TargetIdentity pinned = checkUpdatePermit(fixture.request, std::nullopt);
  publishUpdateReady(fixture.request, pinned);

  EXPECT_EQ(namesIn(fixture.folder), (std::set<std::string>{"update.permit", "update.permit.ready"}));
  EXPECT_EQ(test::readFileText(fixture.ready()), fixture.request.token);
  struct stat status {};
  // lstat looks at the entry itself, so a symbolic link would not pass for a regular file. A link
  // count of 1 shows that no temporary name for the same file is left.
  ASSERT_EQ(::lstat(fixture.ready().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(test::readFileText(fixture.request.permit), fixture.request.token);

  // Both files go but the folder stays; namesIn would throw if it were missing.
  consumeUpdatePermit(fixture.request, pinned);
  EXPECT_TRUE(namesIn(fixture.folder).empty());
}

TEST(PermitReady, LeftOverReadyFileIsNeitherReplacedNorJoinedByATemporaryFile) {
  PermitFixture fixture;
  TargetIdentity pinned = checkUpdatePermit(fixture.request, std::nullopt);
  // Content and mode differ from those of a proper ready file, so an overwrite would show in the
  // text read back below.
  writeFile(fixture.ready(), "left over", 0640);

  EXPECT_EQ(failureOf([&] { publishUpdateReady(fixture.request, pinned); }), readyExists);
  EXPECT_EQ(test::readFileText(fixture.ready()), "left over");
  EXPECT_EQ(namesIn(fixture.folder), (std::set<std::string>{"update.permit", "update.permit.ready"}));
}

TEST(PermitReady, NothingIsCreatedOrDeletedForAPermitThatChanged) {
  PermitFixture fixture;
  TargetIdentity pinned = checkUpdatePermit(fixture.request, std::nullopt);
  fixture.replacePermit();
  EXPECT_EQ(failureOf([&] { publishUpdateReady(fixture.request, pinned); }), changed);
  EXPECT_EQ(namesIn(fixture.folder), (std::set<std::string>{"update.permit"}));

  // Now a ready file with the right token is in place, so there is something to delete. Both names
  // must remain, which means that the permit's identity has to be checked before anything is
  // removed.
  writeFile(fixture.ready(), fixture.request.token, 0600);
  EXPECT_EQ(failureOf([&] { consumeUpdatePermit(fixture.request, pinned); }), changed);
  EXPECT_EQ(namesIn(fixture.folder), (std::set<std::string>{"update.permit", "update.permit.ready"}));
}

TEST(PermitReady, ConsumeWithoutReadyFileRemovesThePermit) {
  PermitFixture fixture;
  TargetIdentity pinned = checkUpdatePermit(fixture.request, std::nullopt);
  // A ready file that was never published is no error here, and the permit is still removed.
  consumeUpdatePermit(fixture.request, pinned);
  EXPECT_TRUE(namesIn(fixture.folder).empty());
}

// The client withdraws the permit at the n-th open of the file: publish checks it three times (before
// writing, before linking, after linking), and a refusal at any of them must leave no ready and no
// temporary file.
class PermitWithdrawnDuringPublish : public ::testing::TestWithParam<int> {};

TEST_P(PermitWithdrawnDuringPublish, LeavesOnlyThePermit) {
  ZOLTA_SKIP_WITHOUT_ROOT();  // the gate is a fanotify permission watch
  PermitFixture fixture;
  TargetIdentity pinned = checkUpdatePermit(fixture.request, std::nullopt);
  int withdrawnAt = GetParam();
  bool readySeenAtWithdrawal = false;
  {
    // The check above ran before the gate existed, so the count covers only the opens made by
    // publish. Returning false refuses the chosen open. Whether the ready file exists is noted
    // inside the callback, because publish has cleaned up by the time it returns.
    test::OpenGate gate(fixture.request.permit, [&](int open) {
      if (open == withdrawnAt) readySeenAtWithdrawal = test::exists(fixture.ready());
      return open != withdrawnAt;
    });
    EXPECT_EQ(failureOf([&] { publishUpdateReady(fixture.request, pinned); }), revoked);
  }
  // At opens 1 and 2 the ready file does not exist yet. At open 3 it already has its final name,
  // so publish has to take it back, as the listing below confirms.
  EXPECT_EQ(readySeenAtWithdrawal, withdrawnAt == 3);
  EXPECT_EQ(namesIn(fixture.folder), (std::set<std::string>{"update.permit"}));
}

std::string checkName(const ::testing::TestParamInfo<int>& check) {
  const char* const names[] = {"BeforeWriting", "BeforeLinking", "AfterLinking"};
  // The parameters count from 1 and the array from 0: check 3 takes names[2], "AfterLinking". A
  // further value in the suite needs a further name, or this reads past the array.
  return names[check.param - 1];
}

INSTANTIATE_TEST_SUITE_P(AtEachCheck, PermitWithdrawnDuringPublish, ::testing::Values(1, 2, 3), checkName);

TEST(PermitReady, TemporaryFileThatCannotBeCreatedOrWrittenIsReportedAndRemoved) {
  // A permit name so long that the temporary name exceeds the file system's name limit.
  PermitFixture longName;
  // With the usual limit of 255 bytes, a name of 215 can still be written and checked, and so
  // would its ready name of 221. The temporary name has to add more than 40 bytes to fail.
  longName.request.permit = longName.folder + "/" + std::string(215, 'p');
  writeFile(longName.request.permit, longName.request.token, 0600);
  TargetIdentity pinned = checkUpdatePermit(longName.request, std::nullopt);
  EXPECT_EQ(failureOf([&] { publishUpdateReady(longName.request, pinned); }),
            "无法准备更新确认，请从客户端重试。");
  // The fixture's first permit still lies beside the long-named one, so two names are expected; a
  // third would be a leftover.
  EXPECT_EQ(namesIn(longName.folder), (std::set<std::string>{"update.permit", std::string(215, 'p')}));

  // A file size limit of zero makes the token's write fail.
  PermitFixture full;
  pinned = checkUpdatePermit(full.request, std::nullopt);
  // The limit holds for a whole process, so it is set in a child and the test's own process keeps
  // its limits. SIGXFSZ has to be ignored because its default action would end the child at the
  // write; ignored, the write fails with an error that publish can report.
  std::string outcome = test::runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    return failureOf([&] { publishUpdateReady(full.request, pinned); });
  });
  EXPECT_EQ(outcome, "无法保存更新确认，请从客户端重试。");
  // The child worked on the same folder on disk, so the parent can see here that the temporary
  // file was removed after the failed write.
  EXPECT_EQ(namesIn(full.folder), (std::set<std::string>{"update.permit"}));
}

}  // namespace
}  // namespace zolta
