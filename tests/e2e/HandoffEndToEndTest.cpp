// The whole update hand-off with real processes: the old client runs from the installed bundle and starts the
// real installer (its window offscreen), which proves the hand-off, waits for the client to quit, installs,
// relaunches the new client and quits.
#include <sys/stat.h>

#include "HandoffFixture.h"
#include "payload/Digest.h"
#include "support/DesktopEntryCheck.h"
#include "zolta-handoff.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::desktopEntryComplaints;
using test::desktopEntryValue;
using test::exists;
using test::waitForExit;
using test::writeFile;

using HandoffEndToEndTest = test::HandoffFixture;

TEST_F(HandoffEndToEndTest, UpdateWithAPreparedZipRelaunchesTheNewClientAndQuits) {
  pid_t client = startOldClient({"--prepared", release_->zip()});
  EXPECT_EQ(waitForExit(client, 60s), 0);
  ASSERT_GT(installerPid_, 0);
  EXPECT_EQ(waitForExit(installerPid_, 120s), 0);
  expectUpdatedWithBackup();
  expectRelaunchedFromDestination();
  EXPECT_TRUE(server_.requests().empty());
  // A release without a probation: nothing waits for the new client, whose confirmation is harmless.
  EXPECT_FALSE(relaunchedEnvironment_.contains("ZOLTA_PROBATION_SOCKET"));
  EXPECT_EQ(confirmationStatus(), ZOLTA_HANDOFF_NO_PROBATION);
}

// The entry of the version replaced is rewritten for the new one, at the same installed path.
TEST_F(HandoffEndToEndTest, AnUpdateKeepsTheDesktopEntryAtTheInstalledPath) {
  const std::string entry = home_ / "share/applications/com.zolta.test.next.desktop";
  fs::create_directories(home_ / "share/applications");
  writeFile(entry, "[Desktop Entry]\nType=Application\nName=Old\nExec=/nowhere/ZoltaNext\n");
  pid_t client = startOldClient({"--prepared", release_->zip()}, {{"XDG_DATA_HOME", home_ / "share"}});
  EXPECT_EQ(waitForExit(client, 60s), 0);
  EXPECT_EQ(waitForExit(installerPid_, 120s), 0);
  expectUpdatedWithBackup();
  EXPECT_EQ(desktopEntryValue(entry, "Exec"), destination() + "/Contents/MacOS/ZoltaNext");
  EXPECT_EQ(desktopEntryValue(entry, "Name"), "ZoltaNext");
  EXPECT_EQ(desktopEntryComplaints(entry), "");
  expectRelaunchedFromDestination();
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

TEST_F(HandoffEndToEndTest, UpdateByWhatChangedFetchesNoImage) {
  // The vendor releases v2 again, now with its tree, for this server; the same bundle gives the very image
  // the server already has. The tree goes beside it, and the installer is built with the new manifest.
  std::string base = server_.url("");
  base.pop_back();
  std::string out = home_ / "tree-release";
  auto released = test::runProgram(test::stageBin("zolta-release"),
                                   {"--app", release_->v2(), "--url-base", base, "--out", out});
  ASSERT_EQ(released.status, 0) << released.err;
  ASSERT_EQ(digest(out + "/files/ZoltaNext.dmg"), digest(release_->image()));
  fs::copy(out + "/files/ZoltaNext.tree2", release_->files() + "/ZoltaNext.tree2",
           fs::copy_options::overwrite_existing);
  fs::copy(out + "/files/objects-zstd", release_->files() + "/objects-zstd",
           fs::copy_options::recursive | fs::copy_options::skip_existing);
  fs::copy(out + "/payload.json", home_ / "prefix/share/zolta-installer/payload.json",
           fs::copy_options::overwrite_existing);
  pid_t client = startOldClient({});
  EXPECT_EQ(waitForExit(client, 60s), 0);
  EXPECT_EQ(waitForExit(installerPid_, 120s), 0);
  expectUpdatedWithBackup();
  expectRelaunchedFromDestination();
  int objects = 0;
  for (const auto& request : server_.requests()) {
    EXPECT_FALSE(request.path.ends_with(".dmg")) << request.path;
    if (request.path.starts_with("/downloads/files/objects-zstd/")) ++objects;
  }
  EXPECT_GT(objects, 0);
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
