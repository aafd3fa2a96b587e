// The controller's probation with real processes and the real workspace, on a clock that moves only when
// the probation waits: a new version that confirms is committed; one that runs without confirming, or hangs
// through SIGTERM, is stopped and the previous version put back and relaunched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "handoff/ProbationRollback.h"
#include "platform/BundleInfo.h"
#include "platform/LinuxWorkspace.h"
#include "support/DesktopEntryCheck.h"
#include "support/InstallerDoubles.h"
#include "support/SampleBundle.h"
#include "support/TestSupport.h"

namespace zolta::test {
namespace {

namespace fs = std::filesystem;

struct ProbationCase {
  const char* name;
  const char* behaviour;  // of the new client (see the sample client's Health.h)
  int exitStatus;
  const char* version;  // at the target afterwards
  int stoppedBy;        // the signal that ended a client stopped at the deadline; 0 when not asserted
};

const ProbationCase probationCases[] = {
    {"Confirms", "confirm", 0, "2.0", 0},
    {"RunsWithoutConfirming", "never", rolledBackStatus, "1.0", 0},
    {"HangsThroughSigterm", "hang", rolledBackStatus, "1.0", SIGKILL},
};

class InstallerProbationTest : public testing::TestWithParam<ProbationCase> {
 protected:
  ~InstallerProbationTest() override {
    for (const std::string& path : {record, previousRecord}) {
      if (auto client = exists(path) ? waitForRecord(path) : std::nullopt) stopClient(client->pid);
    }
  }

  // The timing of the probation: its clock moves by the pauses only, and only once the new client has
  // recorded itself (after its confirmation, if it gives one), so that however slowly the real processes
  // start, the deadline never passes before the client did what its case says.
  ProbationTiming timing() {
    ProbationTiming timing;
    timing.clock = [this] { return now; };
    timing.pause = [this](double seconds) {
      if (!clientUp) clientUp = exists(record) || ++idlePauses > idlePauseLimit;
      if (clientUp) now += seconds;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets the real processes move on
    };
    return timing;
  }

  Installer& launch() {
    InstallerEnvironment environment;
    environment.loadManifest = validTestPayload;
    environment.processEnvironment = [] { return std::map<std::string, std::string>{}; };
    environment.probationTiming = timing();
    Installer& installer = harness.make(
        UpdateRequest{target, 4242, folder / "permit", "5b7d1e94-3c28-4f0a-8e61-2d9c7a40b5f3", std::nullopt},
        environment);
    installer.applicationDidFinishLaunching();
    installer.busy = false;
    installer.previousVersion = previous;
    installer.completed = true;
    return installer;
  }

  // Runs what the controller handed to the background, in order, with what each posted to the main queue.
  void runBackgroundWork() {
    while (!harness.background.blocks.empty()) {
      auto block = std::move(harness.background.blocks.front());
      harness.background.blocks.erase(harness.background.blocks.begin());
      block();
      harness.queue.drain();
    }
  }

  TempDir folder;
  ScopedVariable cacheHome{"XDG_CACHE_HOME", folder / "cache"};
  ScopedVariable health{"SAMPLE_CLIENT_HEALTH", std::string("2.0=") + GetParam().behaviour};
  ScopedVariable dataHome{"XDG_DATA_HOME", folder / "data"};
  std::string record = folder / "new.record";
  std::string previousRecord = folder / "previous.record";
  std::string target = makeSampleBundle(folder / "Applications/ZoltaNext.app",
                                        SampleBundleOptions().recordingTo(record).asVersion("2.0", 5));
  std::string previous = makeSampleBundle(folder / "Applications/.ZoltaNext-before-1.app",
                                          SampleBundleOptions().recordingTo(previousRecord).asVersion("1.0"));
  LinuxWorkspace workspace;
  ControllerHarness harness{workspace};
  double now = 0;
  bool clientUp = false;
  // A client that never records itself is a failure of the test's set-up: the clock then moves on anyway.
  static constexpr int idlePauseLimit = 20000;
  int idlePauses = 0;
};

TEST_P(InstallerProbationTest, CommitsOrPutsThePreviousVersionBack) {
  const ProbationCase& c = GetParam();
  Installer& installer = launch();
  installer.start();
  ASSERT_TRUE(harness.queue.waitForPost());
  harness.queue.drain();
  runBackgroundWork();
  auto client = waitForRecord(record);
  ASSERT_TRUE(client);
  if (c.exitStatus != 0) {
    // The previous version is relaunched, and its open is evaluated like any other.
    ASSERT_TRUE(harness.queue.waitForPost());
    harness.queue.drain();
    ASSERT_TRUE(waitForRecord(previousRecord));
    EXPECT_EQ(harness.view->message, "新版本未能正常运行，已恢复原版本并重新打开。此版本以后不会再次安装。");
    EXPECT_TRUE(releaseFailedBefore(folder / "cache/" + std::string(zoltaInstallerIdentifier),
                                    validTestPayload().sha256));
    // The desktop's entry names the target again, which holds the previous version.
    EXPECT_EQ(desktopEntryValue(folder / "data/applications/com.zolta.test.next.desktop", "Exec"),
              target + "/Contents/MacOS/ZoltaNext");
  }
  EXPECT_EQ(harness.application.terminationRequests, 1);
  EXPECT_EQ(installer.exitStatus(), c.exitStatus);
  EXPECT_EQ(readBundleInfo(target).version, c.version);
  EXPECT_FALSE(installer.busy);
  if (c.stoppedBy != 0) {
    int status = 0;
    ASSERT_EQ(::waitpid(client->pid, &status, 0), client->pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.stoppedBy) << status;
  }
}

std::string caseLabel(const testing::TestParamInfo<ProbationCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(NewClients, InstallerProbationTest, testing::ValuesIn(probationCases), caseLabel);

}  // namespace
}  // namespace zolta::test
