// The installer's log for support, written by the real installer started by a real old client: every step
// of an update and the cause of a failure, never the hand-off token.
#include <sys/stat.h>

#include "HandoffFixture.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFileText;
using test::waitForExit;

class SupportLogTest : public test::HandoffFixture {
 protected:
  std::string stateHome() const { return home_ / "state"; }
  std::string logFolder() const { return stateHome() + "/" + std::string(zoltaInstallerIdentifier); }
  std::string log() const { return readFileText(logFolder() + "/installer.log"); }

  // The token the client gave the installer, read from the installer's command line while it runs.
  std::string token() const {
    std::string commandLine = readFileText("/proc/" + std::to_string(installerPid_) + "/cmdline");
    std::vector<std::string> arguments;
    for (std::size_t start = 0, end; (end = commandLine.find('\0', start)) != std::string::npos;
         start = end + 1) {
      arguments.push_back(commandLine.substr(start, end - start));
    }
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
      if (arguments[i] == "--update-token") return arguments[i + 1];
    }
    return {};
  }

  void expectInLog(const std::string& text, const std::vector<std::string>& steps) {
    for (const auto& step : steps) EXPECT_NE(text.find(step), std::string::npos) << step << "\n" << text;
  }
};

mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST_F(SupportLogTest, AnUpdateByDownloadRecordsEveryStepWithoutTheToken) {
  pid_t client = startOldClient({}, {{"XDG_STATE_HOME", stateHome()}});
  ASSERT_GT(installerPid_, 0);
  std::string secret = token();
  ASSERT_EQ(secret.size(), 36u) << "the installer ended before its command line was read";
  EXPECT_EQ(waitForExit(client, 60s), 0);
  EXPECT_EQ(waitForExit(installerPid_, 120s), 0);
  expectUpdatedWithBackup();
  expectRelaunchedFromDestination();

  std::string text = log();
  expectInLog(text,
              {" start: update hand-off, arguments: ", " --update-token REDACTED",
               " manifest: image " + release_->payload.url.substr(0, 8), " hand-off: permit checked",
               " hand-off: the client quit; permit consumed", " hand-off: authorized", " start: full image",
               " download: start of ", " from " + server_.url(""), " download: finished, ",
               " install: ", " swap: previous application kept as ",
               " swap: new application in place at " + destination(), " state: installed at " + destination(),
               " relaunch: opening ", " confirmed; quitting", " exit: status 0"});
  EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(modeOf(logFolder()), 0700u);
  EXPECT_EQ(modeOf(logFolder() + "/installer.log"), 0600u);
}

// The installer stays open with its message after a refusal: the test waits for the log to report it.
TEST_F(SupportLogTest, AFailedHandOffRecordsItsCause) {
  pid_t client = startOldClient({"--withdraw-after-ready"}, {{"XDG_STATE_HOME", stateHome()}});
  ASSERT_GT(installerPid_, 0);
  std::string secret = token();
  ASSERT_EQ(secret.size(), 36u);
  bool reported = false;
  for (int i = 0; i < 600 && !reported; ++i) {
    reported =
        test::exists(logFolder() + "/installer.log") && log().find(" state: failed") != std::string::npos;
    if (!reported) std::this_thread::sleep_for(50ms);
  }
  ::kill(client, SIGTERM);
  waitForExit(client, 10s);
  ASSERT_TRUE(reported) << log();
  std::string text = log();
  expectInLog(text, {" hand-off: permit checked", " run failed: ZoltaInstaller 1: 更新许可已撤销",
                     " state: failed, restart from the client"});
  EXPECT_EQ(text.find(" hand-off: authorized"), std::string::npos);
  EXPECT_EQ(text.find(secret), std::string::npos);
}

}  // namespace
}  // namespace zolta
