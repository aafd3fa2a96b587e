// A new version that asks for a probation, with real processes: the installer waits for the relaunched
// client's confirmation and either commits the update or puts the previous version back, relaunches it and
// remembers the release. The clients' behaviours come from $SAMPLE_CLIENT_HEALTH (see the sample client);
// none of these cases waits through the probation (those that do are the controller's tests).
#include <sys/stat.h>

#include "HandoffFixture.h"
#include "zolta-handoff.h"

namespace zolta {
namespace {

using namespace std::chrono_literals;

class ProbationEndToEndTest : public test::HandoffFixture {
 protected:
  // The suite's release declares a probation of 5 seconds; it is made once, in place of the plain one.
  static void SetUpTestSuite() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    folder_ = new test::TempDir;
    release_ = new test::Release(probationRelease("release", 5));
  }

  static test::Release probationRelease(const std::string& name, int seconds) {
    return test::makeRelease(folder_->path() + "/" + name, test::releaseUrlBase, "leaf",
                             {"--probation-seconds", std::to_string(seconds)});
  }

  // Hands the suite's release off from the installed client, whose relaunched successor behaves as told.
  pid_t handOff(const std::string& behaviour) {
    return startOldClient({"--prepared", release_->zip()}, {{"SAMPLE_CLIENT_HEALTH", "2.0=" + behaviour},
                                                            {"XDG_STATE_HOME", home_ / "state"}});
  }

  std::string log() const {
    return test::readFileText(home_ / "state/" + std::string(zoltaInstallerIdentifier) + "/installer.log");
  }
  std::string cache() const { return home_ / ".cache/" + std::string(zoltaInstallerIdentifier); }

  // The failed versions kept beside the target, by their versions.
  std::vector<std::string> failedVersions() const {
    std::vector<std::string> versions;
    for (const auto& entry : std::filesystem::directory_iterator(home_ / "Applications")) {
      if (entry.path().filename().string().starts_with(".ZoltaNext-failed-"))
        versions.push_back(test::readFileText(entry.path().string() + "/Contents/Resources/version.txt"));
    }
    return versions;
  }

  void expectRolledBack(const std::string& cause) {
    EXPECT_EQ(test::waitForExit(installerPid_, 120s), ZOLTA_HANDOFF_INSTALLER_ROLLED_BACK);
    EXPECT_EQ(version(), "1.0\n");
    EXPECT_EQ(failedVersions(), std::vector<std::string>{"2.0\n"});
    // The previous version runs again, and was told that nothing waits for its confirmation.
    EXPECT_EQ(confirmationStatus(), ZOLTA_HANDOFF_NO_PROBATION);
    expectRelaunchedFromDestination();
    EXPECT_NE(log().find(cause), std::string::npos) << log();
    // ... and was told why the new version failed, as the log says it.
    const std::string told = test::readFileText(newRecord() + ".rollback");
    EXPECT_FALSE(told.empty());
    EXPECT_NE(log().find("probation: the new version failed: " + told + "\n"), std::string::npos) << told;
    EXPECT_FALSE(test::exists(cache() + "/probation.record"));
    EXPECT_TRUE(test::exists(cache() + "/failed-releases/" + release_->payload.sha256));
  }
};

struct ClientCase {
  const char* name;
  const char* behaviour;
  const char* cause;  // in the log; empty for a committed update
};

const ClientCase clientCases[] = {
    {"ConfirmsAtOnce", "confirm", ""},
    {"ConfirmsLateButInTime", "late", ""},
    {"CrashesAtStart", "crash", "signal 11 (SIGSEGV)"},
    {"ExitsWithoutConfirming", "exit", "ended before confirming (exit status 0)"},
};

class NewClient : public ProbationEndToEndTest, public testing::WithParamInterface<ClientCase> {};

TEST_P(NewClient, IsCommittedOnlyOnceItConfirms) {
  const ClientCase& c = GetParam();
  pid_t client = handOff(c.behaviour);
  EXPECT_EQ(test::waitForExit(client, 60s), 0);
  ASSERT_GT(installerPid_, 0);
  if (*c.cause != '\0') {
    expectRolledBack(c.cause);
    return;
  }
  EXPECT_EQ(test::waitForExit(installerPid_, 120s), 0);
  EXPECT_EQ(confirmationStatus(), ZOLTA_HANDOFF_OK);
  expectUpdatedWithBackup();
  expectRelaunchedFromDestination();
  EXPECT_FALSE(test::exists(newRecord() + ".rollback"));  // nothing was put back
  EXPECT_TRUE(failedVersions().empty());
  EXPECT_FALSE(test::exists(cache() + "/probation.record"));
  // The socket is gone with the probation: a later confirmation finds no one waiting.
  std::string socket = relaunchedEnvironment_["ZOLTA_PROBATION_SOCKET"];
  ASSERT_FALSE(socket.empty());
  EXPECT_FALSE(test::exists(socket));
}

std::string caseLabel(const testing::TestParamInfo<ClientCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Behaviours, NewClient, testing::ValuesIn(clientCases), caseLabel);

// Confirms as a process other than the relaunched client, with the relaunched client's environment.
int confirmFromAnotherProcess(const std::string& socket, bool asAnotherUser) {
  auto body = [&socket] {
    ::setenv("ZOLTA_PROBATION_SOCKET", socket.c_str(), 1);
    return std::to_string(zolta_handoff_confirm_healthy());
  };
  return std::stoi(asAnotherUser ? test::runAsUnprivileged(body) : test::runInChild(body));
}

TEST_F(ProbationEndToEndTest, OnlyTheRelaunchedClientCanConfirm) {
  pid_t client = handOff("never");
  EXPECT_EQ(test::waitForExit(client, 60s), 0);
  auto record = test::waitForRecord(newRecord());
  ASSERT_TRUE(record);
  std::string socket = record->environment["ZOLTA_PROBATION_SOCKET"];
  ASSERT_FALSE(socket.empty());
  for (int i = 0; i < 200 && !test::exists(socket); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(confirmFromAnotherProcess(socket, false), ZOLTA_HANDOFF_REFUSED);
  if (test::runningAsRoot()) {
    EXPECT_NE(confirmFromAnotherProcess(socket, true), ZOLTA_HANDOFF_OK);
  }
  // The unconfirmed client quits on its own: the previous version comes back, and the socket of this
  // hand-off confirms nothing any more.
  ::kill(record->pid, SIGTERM);
  expectRolledBack("refused a confirmation from pid");
  EXPECT_EQ(confirmFromAnotherProcess(socket, false), ZOLTA_HANDOFF_NO_PROBATION);
}

TEST_F(ProbationEndToEndTest, AFailedReleaseIsRefusedAtOnceAndALaterOneInstalls) {
  pid_t client = handOff("crash");
  EXPECT_EQ(test::waitForExit(client, 60s), 0);
  expectRolledBack("signal 11");
  test::stopClient(relaunchedPid_);
  std::filesystem::remove(newRecord());
  std::filesystem::remove(newRecord() + ".confirmed");
  std::filesystem::remove(newRecord() + ".rollback");

  // The same release again: refused before the installer answers; nothing is fetched or touched.
  std::filesystem::remove(handoffReport());
  client = startOldClient({}, {{"XDG_STATE_HOME", home_ / "state"}});
  EXPECT_EQ(test::waitForExit(client, 60s), 4);
  EXPECT_EQ(test::readKeyValues(oldRecord() + ".ended")["installer-status"],
            std::to_string(ZOLTA_HANDOFF_INSTALLER_RELEASE_REFUSED));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(version(), "1.0\n");

  // Another release is installed as usual.
  test::Release later = probationRelease("later", 6);
  test::writeFile(
      home_ / "prefix/share/zolta-installer/payload.json",
      test::rebasePayload(later.payload, server_.url("").substr(0, server_.url("").size() - 1)).encode());
  std::filesystem::remove(handoffReport());
  client = startOldClient({"--prepared", later.image()}, {{"XDG_STATE_HOME", home_ / "state"}});
  EXPECT_EQ(test::waitForExit(client, 60s), 0);
  EXPECT_EQ(test::waitForExit(installerPid_, 120s), 0);
  EXPECT_EQ(version(), "2.0\n");
  EXPECT_EQ(confirmationStatus(), ZOLTA_HANDOFF_OK);
  expectRelaunchedFromDestination();
  EXPECT_FALSE(test::exists(newRecord() + ".rollback"));
}

}  // namespace
}  // namespace zolta
