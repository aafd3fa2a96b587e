// Races on the install: two installer processes on one destination, and a package swapped for another file
// after its digest was checked. The other races are tested where their code lives: two downloaders on one
// part file (ResumableDownloadTest), the permit replaced between checks (UpdatePermitTest), the target bundle
// replaced between launch and install (InstallFlowTest).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/Error.h"
#include "platform/Uuid.h"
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

constexpr const char* lockHeld = "另一个安装器正在更新此应用，请稍后重试。";

class PipelineRaces : public test::ReleaseFixture<> {
 protected:
  void SetUp() override {
    test::installCopy(place_, release_->v1());
    fs::create_directories(place_.cache());
    fs::copy_file(release_->image(), image());
  }

  std::string image() const { return place_.cache() + "/" + release_->payload.sha256 + ".dmg"; }
  InstallJob job() const {
    return test::pipelineJob(place_, release_->payload, PackageKind::diskImage, image());
  }

  // Exit status of an installer process: 0 installed, 2 kept away by the lock, 1 anything else.
  static int exitCodeFor(const std::string& outcome) {
    if (outcome == "installed") return 0;
    return outcome == lockHeld ? 2 : 1;
  }

  // Ends consistent: the new application verified at the destination, every backup a verified application,
  // no staged copy left.
  void expectConsistent() const {
    EXPECT_EQ(verifiedVersion(place_.destination()), "2.0\n");
    for (const auto& backup : backupsIn(place_.applications()))
      EXPECT_NE(verifiedVersion(backup), "") << backup;
    EXPECT_FALSE(hasStagedCopy(place_.applications()));
  }

  test::TempDir home_;
  test::PipelinePlace place_{home_.path()};
};

TEST_F(PipelineRaces, OfTwoInstallersOnOneDestinationOneWinsAndTheOtherChangesNothing) {
  // The first installer stops right after it took the lock, until the second one has run.
  int locked[2], proceed[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(proceed), 0);
  pid_t first = ::fork();
  if (first == 0) {
    InstallJob holding = job();
    holding.checkpoint = [&](std::string_view point) {
      if (point != "locked") return;
      char byte = 1;
      (void)!::write(locked[1], &byte, 1);
      (void)!::read(proceed[0], &byte, 1);
    };
    ::_exit(exitCodeFor(outcomeOf([&] { installPackage(holding); })));
  }
  char byte = 0;
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);

  EXPECT_EQ(test::runInChild([&] { return outcomeOf([&] { installPackage(job()); }); }), lockHeld);
  EXPECT_EQ(verifiedVersion(place_.destination()), "1.0\n");
  EXPECT_TRUE(backupsIn(place_.applications()).empty());
  EXPECT_TRUE(test::exists(image()));

  (void)!::write(proceed[1], &byte, 1);
  int status = 0;
  ::waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expectConsistent();
  auto backups = backupsIn(place_.applications());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(verifiedVersion(backups[0]), "1.0\n");
  for (int fd : {locked[0], locked[1], proceed[0], proceed[1]}) ::close(fd);
}

// The completion may end the process at once (a hand-off quits when the relaunch is confirmed), and nothing
// joins the installing thread: by the time it is reported, nothing of the run may be left to clean up.
TEST_F(PipelineRaces, TheCompletionIsReportedOnlyOnceTheStagingIsRemoved) {
  for (PackageKind kind : {PackageKind::diskImage, PackageKind::incrementalArchive}) {
    SCOPED_TRACE(kind == PackageKind::diskImage ? "disk image" : "zip");
    const std::string package = kind == PackageKind::diskImage ? image() : place_.cache() + "/update.zip";
    if (kind == PackageKind::incrementalArchive) fs::copy_file(release_->zip(), package);
    InstallJob reporting = test::pipelineJob(place_, release_->payload, kind, package);
    std::vector<std::string> leftAtCompletion;
    reporting.installed = [&](const CheckedTree&) {
      for (const auto& item : fs::directory_iterator(place_.cache())) {
        if (isUuidText(item.path().filename().string())) leftAtCompletion.push_back(item.path());
      }
    };
    EXPECT_EQ(outcomeOf([&] { installPackage(reporting); }), "installed");
    EXPECT_EQ(leftAtCompletion, std::vector<std::string>{});
  }
}

TEST_F(PipelineRaces, InstallersStartedTogetherEachInstallOrAreKeptAway) {
  constexpr int rounds = 8;
  int overlapping = 0;
  for (int round = 0; round < rounds; ++round) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t installers[2];
    for (pid_t& installer : installers) {
      installer = ::fork();
      if (installer == 0) {
        ::close(gate[1]);
        char byte;
        (void)!::read(gate[0], &byte, 1);  // returns when the test closes the gate's other end
        ::_exit(exitCodeFor(outcomeOf([&] { installPackage(job()); })));
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int codes[2];
    for (int i = 0; i < 2; ++i) {
      int status = 0;
      ::waitpid(installers[i], &status, 0);
      codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    EXPECT_TRUE((codes[0] == 0 && (codes[1] == 0 || codes[1] == 2)) || (codes[0] == 2 && codes[1] == 0))
        << "round " << round << ": " << codes[0] << ", " << codes[1];
    if (codes[0] == 2 || codes[1] == 2) ++overlapping;
    expectConsistent();
  }
  std::printf("%d of %d rounds overlapped (one installer kept away by the lock)\n", overlapping, rounds);
}

TEST_F(PipelineRaces, TwoInstallsIntoOneFolderLeaveEachOthersStagedCopyAlone) {
  // Two destinations in one folder hold different install locks; each run's clean-up of abandoned copies
  // must still spare the other's live copy. The first run waits with its verified copy, just before the
  // swap, while the second runs from start to end.
  const std::string second = place_.applications() + "/ZoltaNext Preview.app";
  const std::string secondImage = place_.cache() + "/second.dmg";
  fs::copy_file(release_->image(), secondImage);
  std::promise<void> copied, proceed;
  std::thread first([&] {
    InstallJob waiting = job();
    waiting.checkpoint = [&](std::string_view point) {
      if (point != "copyVerified") return;
      copied.set_value();
      proceed.get_future().wait();
    };
    EXPECT_EQ(outcomeOf([&] { installPackage(waiting); }), "installed");
  });
  copied.get_future().wait();
  InstallJob other = test::pipelineJob(place_, release_->payload, PackageKind::diskImage, secondImage);
  other.destination = second;
  EXPECT_EQ(outcomeOf([&] { installPackage(other); }), "installed");
  EXPECT_TRUE(hasStagedCopy(place_.applications())) << "the waiting run's copy was removed";
  proceed.set_value();
  first.join();
  EXPECT_EQ(verifiedVersion(second), "2.0\n");
  expectConsistent();
}

// The copy moved out of staging is checked by the stamps of the objects staging hashed; a change made to it
// in between, by anyone who could write there, is still caught and nothing is installed.
struct CopyChange {
  const char* name;
  void (*change)(const std::string& copy);
};

void PrintTo(const CopyChange& c, std::ostream* out) {
  *out << c.name;
}

class StagedCopyChangedBeforeItsCheck : public PipelineRaces,
                                        public testing::WithParamInterface<CopyChange> {};

TEST_P(StagedCopyChangedBeforeItsCheck, IsRefusedAndNothingIsInstalled) {
  InstallJob changed = job();
  changed.checkpoint = [&](std::string_view point) {
    if (point != "copied") return;
    for (const auto& entry : fs::directory_iterator(place_.applications())) {
      if (entry.path().filename().string().starts_with(".ZoltaNext-install-"))
        GetParam().change(entry.path());
    }
  };
  EXPECT_EQ(outcomeOf([&] { installPackage(changed); }),
            describe(std::make_exception_ptr(toolFailure("codesign"))));
  EXPECT_EQ(verifiedVersion(place_.destination()), "1.0\n");
  EXPECT_TRUE(backupsIn(place_.applications()).empty());
  EXPECT_FALSE(hasStagedCopy(place_.applications()));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StagedCopyChangedBeforeItsCheck,
    testing::Values(
        CopyChange{"FileRewrittenWithItsSizeAndTime",
                   [](const std::string& copy) {
                     const std::string file = copy + "/Contents/Resources/version.txt";
                     const auto written = fs::last_write_time(file);
                     test::writeFile(file, "9.9\n");
                     fs::last_write_time(file, written);
                   }},
        CopyChange{"FileAdded",
                   [](const std::string& copy) { test::writeFile(copy + "/Contents/Resources/added", ""); }},
        CopyChange{"FileRemoved",
                   [](const std::string& copy) { fs::remove(copy + "/Contents/Resources/version.txt"); }}),
    [](const testing::TestParamInfo<CopyChange>& c) { return std::string(c.param.name); });

struct Swap {
  const char* name;
  PackageKind kind;
  bool inPlace;  // the same file rewritten, or another file renamed over it
};

void PrintTo(const Swap& swap, std::ostream* out) {
  *out << swap.name;
}

// Between the digest's proof and the parsing, another package takes the proved one's place. Renamed over it,
// it is never read: staging reads the descriptor the digest was proved through, so the proved v2 installs.
// The proved file itself rewritten (which only the user's own processes can do: the folder and the file
// are theirs) is the same file, and the signature check refuses the foreign application in it.
class PackageSwappedAfterItsDigestWasChecked : public PipelineRaces,
                                               public testing::WithParamInterface<Swap> {};

TEST_P(PackageSwappedAfterItsDigestWasChecked, WhatIsStagedIsTheProvedPackageOrRefused) {
  const Swap swap = GetParam();
  std::string package = image();
  std::string replacement = foreign().image();
  if (swap.kind == PackageKind::incrementalArchive) {
    package = place_.cache() + "/ZoltaNext-Update.zip";
    fs::copy_file(release_->zip(), package);
    replacement = foreign().zip();
  }
  InstallJob swapped = test::pipelineJob(place_, release_->payload, swap.kind, package);
  swapped.checkpoint = [&](std::string_view point) {
    if (point != "packageChecked") return;
    if (swap.inPlace) {
      test::writeFile(package, test::readFileText(replacement));
    } else {
      fs::copy_file(replacement, package + ".swap");
      fs::rename(package + ".swap", package);
    }
  };
  const std::string outcome = outcomeOf([&] { installPackage(swapped); });
  EXPECT_FALSE(hasStagedCopy(place_.applications()));
  if (swap.inPlace) {
    EXPECT_EQ(outcome, describe(std::make_exception_ptr(toolFailure("codesign"))));
    EXPECT_EQ(verifiedVersion(place_.destination()), "1.0\n");
    EXPECT_TRUE(backupsIn(place_.applications()).empty());
  } else {
    EXPECT_EQ(outcome, "installed");
    expectConsistent();
    EXPECT_EQ(test::readFileText(package), test::readFileText(replacement))
        << "the replacement is left alone";
  }
}

std::string swapLabel(const testing::TestParamInfo<Swap>& swap) {
  return swap.param.name;
}

INSTANTIATE_TEST_SUITE_P(Swaps, PackageSwappedAfterItsDigestWasChecked,
                         testing::Values(Swap{"ImageRewrittenInPlace", PackageKind::diskImage, true},
                                         Swap{"ImageRenamedOver", PackageKind::diskImage, false},
                                         Swap{"ZipRewrittenInPlace", PackageKind::incrementalArchive, true},
                                         Swap{"ZipRenamedOver", PackageKind::incrementalArchive, false}),
                         swapLabel);

}  // namespace
}  // namespace zolta
