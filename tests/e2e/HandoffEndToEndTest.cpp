// The whole update hand-off with real processes: the old client runs from the installed bundle and starts the
// real installer (its window offscreen), which proves the hand-off, waits for the client to quit, installs,
// relaunches the new client and quits. Orphaned processes are reparented to this test, which reaps them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "BuildSettings.h"
#include "support/Release.h"
#include "support/SampleBundle.h"
#include "support/TestSupport.h"
#include "test-server/TestServer.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::exists;

// Waits for one of our own (or reparented) processes to end; its exit status, or -1 on time-out.
int waitForExit(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -2;
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

std::map<std::string, std::string> readKeyValues(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

class HandoffEndToEndTest : public test::ReleaseFixture<> {
 protected:
  static void SetUpTestSuite() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ReleaseFixture::SetUpTestSuite();
  }

  void SetUp() override {
    server_.start();
    std::string base = server_.url("");
    base.pop_back();
    // The installer as it is installed: bin/ beside share/zolta-installer/payload.json.
    fs::create_directories(home_ / "prefix/bin");
    fs::create_directories(home_ / "prefix/share/zolta-installer");
    fs::copy_file(test::stageBin("zolta-installer"), installer());
    test::writeFile(home_ / "prefix/share/zolta-installer/payload.json",
                    test::rebasePayload(release_->payload, base).encode());
    fs::create_directories(home_ / "Applications");
    fs::copy(release_->v1(), destination(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(home_ / "permits");
  }

  void TearDown() override {
    for (pid_t pid : {installerPid_, relaunchedPid_}) {
      if (pid > 0 && ::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        waitForExit(pid, 5s);
      }
    }
  }

  std::string installer() const { return home_ / "prefix/bin/zolta-installer"; }
  std::string destination() const { return home_ / "Applications/ZoltaNext.app"; }
  std::string oldRecord() const { return home_ / "old.record"; }
  std::string newRecord() const { return home_ / "new.record"; }
  std::string version() const {
    return test::readFileText(destination() + "/Contents/Resources/version.txt");
  }

  // Starts the old client from the installed bundle with the hand-off options; returns once the installer
  // has been started (its pid is then known).
  pid_t startOldClient(std::vector<std::string> options,
                       std::map<std::string, std::string> extraEnvironment = {}) {
    std::vector<std::string> text = {destination() + "/Contents/MacOS/ZoltaNext",
                                     "--record",
                                     oldRecord(),
                                     "--hand-off-to",
                                     installer(),
                                     "--permit-parent",
                                     home_ / "permits"};
    text.insert(text.end(), options.begin(), options.end());
    std::map<std::string, std::string> environment = {
        {"HOME", home_.path()}, {"QT_QPA_PLATFORM", "offscreen"}, {"SAMPLE_CLIENT_RECORD", newRecord()}};
    environment.insert(extraEnvironment.begin(), extraEnvironment.end());
    pid_t client = test::spawnProgram(text, test::environmentWith(environment, {"XDG_CACHE_HOME"}));
    for (int i = 0; i < 200 && !exists(oldRecord() + ".handoff"); ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(50ms);
    auto handoff = readKeyValues(oldRecord() + ".handoff");
    permitFolder_ = handoff["folder"];
    installerPid_ = handoff.count("installer") ? std::stoi(handoff["installer"]) : 0;
    return client;
  }

  // The relaunched client: recorded by itself, running the installed bundle's executable.
  void expectRelaunchedFromDestination() {
    auto record = test::waitForRecord(newRecord());
    ASSERT_TRUE(record);
    relaunchedPid_ = record->pid;
    EXPECT_EQ(::kill(record->pid, 0), 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(record->pid) + "/exe").string(),
              destination() + "/Contents/MacOS/ZoltaNext");
    relaunchedEnvironment_ = record->environment;
  }

  void expectUpdatedWithBackup() {
    EXPECT_EQ(version(), "2.0\n");
    int backups = 0;
    for (const auto& entry : fs::directory_iterator(home_ / "Applications")) {
      std::string name = entry.path().filename();
      EXPECT_FALSE(name.starts_with(".ZoltaNext-install-")) << name;
      if (name.starts_with(".ZoltaNext-before-")) {
        ++backups;
        EXPECT_EQ(test::readFileText(entry.path().string() + "/Contents/Resources/version.txt"), "1.0\n");
      }
    }
    EXPECT_EQ(backups, 1);
    std::string cache = home_ / ".cache/" + std::string(zoltaInstallerIdentifier);
    if (exists(cache)) {
      for (const auto& entry : fs::directory_iterator(cache))
        EXPECT_FALSE(entry.is_directory()) << entry.path();
    }
    // The permit and its answer were consumed.
    EXPECT_FALSE(exists(permitFolder_ + "/permit"));
    EXPECT_FALSE(exists(permitFolder_ + "/permit.ready"));
  }

  test::TempDir home_;
  test::TestServer server_{release_->files(), test::testPki("tls-server.pem"),
                           test::testPki("tls-server.key")};
  std::string permitFolder_;
  pid_t installerPid_ = 0;
  pid_t relaunchedPid_ = 0;
  std::map<std::string, std::string> relaunchedEnvironment_;
};

TEST_F(HandoffEndToEndTest, UpdateWithAPreparedZipRelaunchesTheNewClientAndQuits) {
  pid_t client = startOldClient({"--prepared", release_->zip()});
  EXPECT_EQ(waitForExit(client, 60s), 0);
  ASSERT_GT(installerPid_, 0);
  EXPECT_EQ(waitForExit(installerPid_, 120s), 0);
  expectUpdatedWithBackup();
  expectRelaunchedFromDestination();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HandoffEndToEndTest, UpdateWithAPreparedImage) {
  pid_t client = startOldClient({"--prepared", release_->image()});
  EXPECT_EQ(waitForExit(client, 60s), 0);
  EXPECT_EQ(waitForExit(installerPid_, 120s), 0);
  expectUpdatedWithBackup();
  expectRelaunchedFromDestination();
}

TEST_F(HandoffEndToEndTest, UpdateWithADownloadPassesTheIsolatedEnvironmentOn) {
  std::string root = home_ / "profile";
  fs::create_directories(root + "/data");
  ::chmod(root.c_str(), 0700);
  ::chmod((root + "/data").c_str(), 0700);
  pid_t client = startOldClient({}, {{"ZOLTA_REBUILD_SMOKE", "1"},
                                     {"ZOLTA_REBUILD_SESSION_ONLY", "1"},
                                     {"ZOLTA_REBUILD_TEST_PROFILE_ROOT", root},
                                     {"ZOLTA_REBUILD_DATA", root + "/data"},
                                     {"ZOLTA_REBUILD_DEBUG_PORT", "9222"}});
  EXPECT_EQ(waitForExit(client, 60s), 0);
  EXPECT_EQ(waitForExit(installerPid_, 120s), 0);
  expectUpdatedWithBackup();
  EXPECT_FALSE(server_.requests().empty());
  expectRelaunchedFromDestination();
  EXPECT_EQ(relaunchedEnvironment_["ZOLTA_REBUILD_SMOKE"], "1");
  EXPECT_EQ(relaunchedEnvironment_["ZOLTA_REBUILD_SESSION_ONLY"], "1");
  EXPECT_EQ(relaunchedEnvironment_["ZOLTA_REBUILD_TEST_PROFILE_ROOT"], root);
  EXPECT_EQ(relaunchedEnvironment_["ZOLTA_REBUILD_DATA"], root + "/data");
  EXPECT_EQ(relaunchedEnvironment_["ZOLTA_REBUILD_DEBUG_PORT"], "9222");
}

// In the two refusals below the installer stays open with its message; nothing tells from outside when it
// has decided, so the test gives it a moment and then checks that nothing was touched.
TEST_F(HandoffEndToEndTest, ClientWithdrawingThePermitStopsTheUpdate) {
  pid_t client = startOldClient({"--withdraw-after-ready"});
  ASSERT_GT(installerPid_, 0);
  for (int i = 0; i < 200 && exists(permitFolder_ + "/permit"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(exists(permitFolder_ + "/permit"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(::kill(installerPid_, 0), 0) << "the installer must stay open with its message";
  EXPECT_EQ(version(), "1.0\n");
  EXPECT_TRUE(exists(permitFolder_ + "/permit.ready"));
  EXPECT_FALSE(exists(newRecord()));
  ::kill(client, SIGTERM);
  waitForExit(client, 10s);
}

TEST_F(HandoffEndToEndTest, ClientQuittingBeforeTheFirstProbeGetsNoAnswer) {
  pid_t client = startOldClient({"--quit-before-probe"});
  EXPECT_EQ(waitForExit(client, 30s), 0);
  ASSERT_GT(installerPid_, 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(::kill(installerPid_, 0), 0);
  EXPECT_TRUE(exists(permitFolder_ + "/permit"));
  EXPECT_FALSE(exists(permitFolder_ + "/permit.ready"));
  EXPECT_EQ(version(), "1.0\n");
}

}  // namespace
}  // namespace zolta
