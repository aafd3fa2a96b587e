// The installer killed with SIGKILL during a probation and at every step of the swap back: the target must
// hold a complete version (the previous or the new one) at every moment, and the next launch must finish
// what the killed run left: a swap back under way is completed and its release remembered; a probation that
// ended without a decision keeps the new version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "handoff/ProbationRollback.h"
#include "platform/LinuxWorkspace.h"
#include "platform/Uuid.h"
#include "support/DesktopEntryCheck.h"
#include "support/PipelineRun.h"
#include "support/Release.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using test::verifiedVersion;

struct ProbationCrash {
  const char* name;
  const char* point;  // "waiting": killed during the probation itself
  bool rolledBack;    // what the next launch must settle on
};

const ProbationCrash probationCrashes[] = {
    {"DuringTheWait", "waiting", false},
    {"AfterMarkingTheSwapBack", "recorded", true},
    {"AfterTheExchange", "exchanged", true},
    {"AfterKeepingTheFailedVersion", "keptFailed", true},
    {"AfterRememberingTheRelease", "remembered", true},
    {"AfterSettling", "settled", true},
};

class ProbationCrashTest : public test::ReleaseFixture<testing::TestWithParam<ProbationCrash>> {
 protected:
  std::string previous() const {
    return place_.applications() + "/.ZoltaNext-before-" + randomUuid() + ".app";
  }

  // Runs in a child; a non-empty answer is what went wrong.
  std::string killAndFinish() {
    ::setenv("XDG_DATA_HOME", (place_.home + "/share").c_str(), 1);
    fs::create_directories(place_.applications());
    test::installCopy(place_, release_->v2());
    const std::string aside = previous();
    fs::copy(release_->v1(), aside, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const ProbationCrash crash = GetParam();
    pid_t dying = ::fork();
    if (dying == 0) {
      // The record as the installer writes it, naming this (dying) process as its installer.
      auto record = ProbationRecord::begin(place_.destination(), aside, release_->payload.sha256);
      saveProbationRecord(place_.cache(), record);
      if (std::string_view(crash.point) == "waiting") ::raise(SIGKILL);
      try {
        swapBack(place_.cache(), record, [&crash](std::string_view point) {
          if (point == crash.point) ::raise(SIGKILL);
        });
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(dying, &status, 0);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
      return "not killed at " + std::string(crash.point);

    const std::string atTarget = verifiedVersion(place_.destination());
    if (atTarget != "1.0\n" && atTarget != "2.0\n") return "no complete version at the target";

    finishLeftProbation(place_.cache());
    if (loadProbationRecord(place_.cache())) return "the record was left";
    if (releaseFailedBefore(place_.cache(), release_->payload.sha256) != crash.rolledBack)
      return "the release's failure is remembered wrongly";
    auto kept = [this](const std::string& prefix) {
      std::vector<std::string> versions;
      for (const auto& entry : fs::directory_iterator(place_.applications())) {
        if (entry.path().filename().string().starts_with(prefix))
          versions.push_back(verifiedVersion(entry.path()));
      }
      return versions;
    };
    using Versions = std::vector<std::string>;
    if (!crash.rolledBack) {
      if (verifiedVersion(place_.destination()) != "2.0\n") return "the new version did not stay";
      if (kept(".ZoltaNext-before-") != Versions{"1.0\n"}) return "the previous version is not kept aside";
      return {};
    }
    if (verifiedVersion(place_.destination()) != "1.0\n") return "the previous version is not back";
    if (kept(".ZoltaNext-failed-") != Versions{"2.0\n"}) return "the failed version is not kept once";
    if (!kept(".ZoltaNext-before-").empty()) return "a version is left under the previous one's name";
    // Whichever run put the previous version back, the desktop's entry names the target for it.
    if (test::desktopEntryValue(place_.home + "/share/applications/com.zolta.test.next.desktop", "Exec") !=
        place_.destination() + "/Contents/MacOS/ZoltaNext")
      return "the desktop entry does not name the target";
    return {};
  }

  test::TempDir home_;
  test::PipelinePlace place_{home_.path()};
};

TEST_P(ProbationCrashTest, TheTargetIsAlwaysCompleteAndTheNextLaunchFinishes) {
  EXPECT_EQ(test::runInChild([this] { return killAndFinish(); }), "");
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ProbationCrashTest, testing::ValuesIn(probationCrashes),
                         [](const testing::TestParamInfo<ProbationCrash>& crash) {
                           return crash.param.name;
                         });

// The record of a probation whose installer still runs is that installer's: a second launch leaves it.
TEST(LeftProbation, IsLeftToTheInstallerThatStillRunsIt) {
  test::TempDir cache;
  ProbationRecord record;
  record.target = "/nowhere/ZoltaNext.app";
  record.previous = "/nowhere/.ZoltaNext-before-x.app";
  record.failed = "/nowhere/.ZoltaNext-failed-x.app";
  record.release = "digest";
  record.installer = ::getpid();
  record.installerStart = processStartTime(::getpid()).value_or(0);
  record.rollingBack = true;
  saveProbationRecord(cache.path(), record);
  EXPECT_EQ(finishLeftProbation(cache.path()), "");
  EXPECT_TRUE(loadProbationRecord(cache.path()));
}

}  // namespace
}  // namespace zolta
