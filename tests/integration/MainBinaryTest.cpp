#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "BuildSettings.h"
#include "Installer/SelfTest.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFileText;
using test::runProgram;
using test::stageBin;
using test::TempDir;

const std::string token = "5b7d1e94-3c28-4f0a-8e61-2d9c7a40b5f3";

TEST(InstallerBinary, SelfTestPrintsExactlyTheReportLine) {
  auto result = runProgram(stageBin("zolta-installer"), {"--self-test"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(selfTestReport) + "\n");
  EXPECT_EQ(result.err, "");
}

TEST(InstallerBinary, RefusedCommandLinesWriteOnlyTheRefusalLine) {
  const std::vector<std::vector<std::string>> refused = {
      {"--self-test", "--self-test"},
      {"--self-test", "extra"},
      {"--update-target", "/Applications/Test.app"},
      {"--update-target", "relative.app", "--wait-pid", "2", "--update-permit", "/tmp/p/permit",
       "--update-token", token},
      {"--update-target", "/Applications/../Test.app", "--wait-pid", "2", "--update-permit", "/tmp/p/permit",
       "--update-token", token},
      {"--update-target", "/Applications/Test.app", "--wait-pid", "1", "--update-permit", "/tmp/p/permit",
       "--update-token", token},
      {"--self-test", "--update-target", "/Applications/Test.app", "--wait-pid", "2"},
      {"--update-target", "/.app", "--wait-pid", "2", "--update-permit", "/tmp/p/permit", "--update-token",
       token},
      {"--update-target", "/A/Test.app", "--wait-pid", "2", "--update-permit", "/tmp/p/permit",
       "--update-token", token, "--prepared-payload", "/tmp/q/a.zip"},
  };
  for (const auto& arguments : refused) {
    auto result = runProgram(stageBin("zolta-installer"), arguments);
    EXPECT_EQ(result.status, 2) << arguments[0];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "UPDATE_ARGUMENTS_INVALID\n");
    EXPECT_EQ(result.err.size(), 25u);
  }
}

// The window stays open in the fresh install: the test waits until its log shows the launch has run, then
// ends it.
TEST(InstallerBinary, TheWindowedModesKeepQtMessagesOffTheStandardStreams) {
  TempDir home;
  std::string log = home / ".local/state/" + std::string(zoltaInstallerIdentifier) + "/installer.log";
  pid_t pid = test::spawnProgram(
      {stageBin("zolta-installer")},
      test::environmentWith(
          {{"HOME", home.path()}, {"QT_QPA_PLATFORM", "offscreen"}},
          {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_STATE_HOME", "DISPLAY", "WAYLAND_DISPLAY"}),
      {home / "out", home / "err"});
  bool launched = false;
  for (int i = 0; i < 600 && !launched; ++i) {
    if (test::exists(log)) {
      std::string text = readFileText(log);
      launched = text.find(" destination: ") != std::string::npos ||
                 text.find(" launch failed") != std::string::npos;
    }
    if (!launched) std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(launched) << readFileText(home / "err");
  EXPECT_EQ(readFileText(home / "out"), "");
  EXPECT_EQ(readFileText(home / "err"), "");
  std::string text = readFileText(log);
  EXPECT_NE(text.find("XDG_RUNTIME_DIR"), std::string::npos) << text;
  EXPECT_NE(text.find(" start: fresh install"), std::string::npos) << text;
}

}  // namespace
}  // namespace zolta
