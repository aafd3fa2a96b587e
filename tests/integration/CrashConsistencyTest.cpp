// A run of the real pipeline killed with SIGKILL at every point between its steps and between the two renames
// of the swap; afterwards the user's application must be recoverable and a new run must complete the install.
// The install folder is a tmpfs of its own (in a mount namespace of the supervising child), so that the
// staged copy is a real `cp` across file systems that can be interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "install/VerifyAndInstall.h"
#include "platform/Error.h"
#include "platform/Uuid.h"
#include "support/PipelineRun.h"
#include "support/Release.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child that leads a process group of its own (so that the tools it spawns die with
// it); returns the raw wait status. The child exits 0 when `body` returns, 1 when it throws.
int runInOwnGroup(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    try {
      body();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

[[noreturn]] void killOwnGroup() {
  ::kill(-::getpgrp(), SIGKILL);
  for (;;) ::pause();
}

using test::backupsIn;
using test::hasStagedCopy;
using test::verifiedVersion;

struct CrashPoint {
  const char* name;
  const char*
      point;  // the checkpoint the run dies at (during the copy: a killer waits for the copy to start)
  int occurrence = 1;
  bool duringCopy = false;
};

const CrashPoint crashPoints[] = {
    {"AfterLock", "locked"},
    {"AfterPackageCheck", "packageChecked"},
    {"AfterStaging", "staged"},
    {"DuringTheCopy", "copying", 1, true},
    {"AfterTheCopy", "copied"},
    {"AfterTheCopysSignatureCheck", "copyVerified"},
    {"AfterTheFirstRename", "renamed", 1},
    {"AfterTheSecondRename", "renamed", 2},
    {"BeforeRelease", "releasing"},
};

struct CrashCase {
  CrashPoint crash;
  PackageKind kind;
};

std::string caseName(const CrashCase& crashCase) {
  return std::string(crashCase.crash.name) +
         (crashCase.kind == PackageKind::diskImage ? "_DiskImage" : "_IncrementalZip");
}

std::string caseLabel(const testing::TestParamInfo<CrashCase>& info) {
  return caseName(info.param);
}

void PrintTo(const CrashCase& crashCase, std::ostream* out) {
  *out << caseName(crashCase);
}

class CrashConsistency : public test::ReleaseFixture<testing::TestWithParam<CrashCase>> {
 protected:
  std::string package() const {
    return place_.cache() + (GetParam().kind == PackageKind::diskImage
                                 ? "/" + release_->payload.sha256 + ".dmg"
                                 : "/ZoltaNext-Update.zip");
  }
  InstallJob job() const { return test::pipelineJob(place_, release_->payload, GetParam().kind, package()); }

  // Everything below runs in the supervising child; a non-empty answer is what went wrong.
  std::string superviseCrashAndRestart() {
    fs::create_directories(place_.applications());
    if (std::string failed = test::mountPrivateTmpfs(place_.applications(), "64m"); !failed.empty())
      return failed;
    test::installCopy(place_, release_->v1());
    fs::create_directories(place_.cache());
    fs::copy_file(GetParam().kind == PackageKind::diskImage ? release_->image() : release_->zip(), package());

    const CrashPoint crash = GetParam().crash;
    int status = runInOwnGroup([&] {
      InstallJob dying = job();
      int seen = 0;
      dying.checkpoint = [&](std::string_view point) {
        if (point != crash.point || ++seen != crash.occurrence) return;
        if (!crash.duringCopy) killOwnGroup();
        // Dies as soon as the copy's folder appears, while `cp` is still filling it.
        std::thread([this] {
          while (!hasStagedCopy(place_.applications()))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          killOwnGroup();
        }).detach();
      };
      installPackage(dying);
    });
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      return "the run was not killed at " + std::string(crash.point) + " (status " + std::to_string(status) +
             ")";
    }

    // Recoverable: a verified application at the destination, or the old one at its backup.
    const std::string atDestination = verifiedVersion(place_.destination());
    auto backups = backupsIn(place_.applications());
    if (atDestination.empty()) {
      if (test::exists(place_.destination())) return "an unverifiable bundle at the destination";
      if (backups.size() != 1 || verifiedVersion(backups[0]) != "1.0\n") return "neither old nor new is left";
    } else if (atDestination != "1.0\n" && atDestination != "2.0\n") {
      return "unexpected version " + atDestination;
    }
    if (crash.duringCopy && (atDestination != "1.0\n" || !hasStagedCopy(place_.applications()))) {
      return "not killed during the copy";
    }

    // A new run with the same inputs completes the install.
    if (int restarted = runInOwnGroup([&] { installPackage(job()); }); restarted != 0) {
      return "the restart failed (status " + std::to_string(restarted) + ")";
    }
    if (verifiedVersion(place_.destination()) != "2.0\n")
      return "the restart did not install the new application";
    if (hasStagedCopy(place_.applications())) return "a staged copy was left behind";
    for (const auto& item : fs::directory_iterator(place_.cache())) {
      if (isUuidText(item.path().filename().string())) return "a staging folder was left in the cache";
    }
    // The old application is kept exactly once, as the backup; any other backup is a verified application
    // (a restart after the swap puts the new one aside when it installs it again).
    int oldOnes = 0;
    for (const auto& backup : backupsIn(place_.applications())) {
      const std::string version = verifiedVersion(backup);
      if (version.empty()) return "an unverifiable backup: " + backup;
      oldOnes += version == "1.0\n";
    }
    if (oldOnes != 1) return "the old application is kept " + std::to_string(oldOnes) + " times";
    return {};
  }

  test::TempDir home_;
  test::PipelinePlace place_{home_.path()};
};

TEST_P(CrashConsistency, TheApplicationIsRecoverableAndARestartCompletesTheInstall) {
  EXPECT_EQ(test::runInChild([this] { return superviseCrashAndRestart(); }), "");
}

std::vector<CrashCase> crashCases() {
  std::vector<CrashCase> cases;
  for (PackageKind kind : {PackageKind::diskImage, PackageKind::incrementalArchive}) {
    for (const CrashPoint& crash : crashPoints) cases.push_back({crash, kind});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, CrashConsistency, testing::ValuesIn(crashCases()), caseLabel);

}  // namespace
}  // namespace zolta
