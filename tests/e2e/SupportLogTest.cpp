// The installer's log for support, written by the real installer started by a real old client: every step
// of an update and the cause of a failure, never the hand-off token.
#include <sys/stat.h>

#include "BuildVersion.h"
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

  // Waits until the log holds `text`; whether it came.
  bool waitForLog(const std::string& text) {
    for (int i = 0; i < 1200; ++i) {
      if (test::exists(logFolder() + "/installer.log") && log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The installer's fresh install window, started directly (as the desktop entry does).
  pid_t startFreshInstall() {
    return test::spawnProgram({installer()}, test::environmentWith({{"HOME", home_.path()},
                                                                    {"QT_QPA_PLATFORM", "offscreen"},
                                                                    {"XDG_STATE_HOME", stateHome()}},
                                                                   {"XDG_CACHE_HOME"}));
  }
};

// The installer's own version and build begin every run's account.
const std::string installerVersionLine = " installer: version " + std::string(zoltaInstallerVersion) +
                                         ", build " + std::string(zoltaInstallerBuild) + "\n";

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
  expectInLog(text, {installerVersionLine,
                     " installed client: version 1.0\n",
                     " install: new client version 2.0\n",
                     " start: update hand-off, arguments: ",
                     " --update-token REDACTED",
                     " manifest: image " + release_->payload.url.substr(0, 8),
                     " hand-off: permit checked",
                     " hand-off: the client quit; permit consumed",
                     " hand-off: authorized",
                     " start: full image",
                     " download: start of ",
                     " from " + server_.url(""),
                     " download: finished, ",
                     " install: ",
                     " swap: previous application kept as ",
                     " swap: new application in place at " + destination(),
                     " state: installed at " + destination(),
                     " relaunch: opening ",
                     " confirmed; quitting",
                     " exit: status 0"});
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

// An installer that ends before its window (no display, a refused command line) ends the client's wait within
// moments, with its exit status, and its log says why. The client waits up to 60 s, far longer than this
// test allows it: only the early return passes.
TEST_F(SupportLogTest, AnInstallerThatEndsAtOnceEndsTheClientsWaitAndLogsWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::map<std::string, std::string> environment;
    int installerStatus;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"no display",
       {},
       {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
       1,
       " start refused: no display"},
      {"refused command line",
       {"--target", home_ / "Applications/ZoltaNext"},
       {},
       2,
       " start refused: the command line is not one of the installer's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logFolder());
    fs::remove(handoffReport());
    fs::remove(oldRecord() + ".ended");
    auto environment = c.environment;
    environment["XDG_STATE_HOME"] = stateHome();
    pid_t client = startOldClient(c.options, environment);
    EXPECT_EQ(waitForExit(client, 30s), 4) << "the client did not learn that the installer ended";
    EXPECT_EQ(test::readKeyValues(oldRecord() + ".ended")["installer-status"],
              std::to_string(c.installerStatus));
    std::string text = log();
    expectInLog(text,
                {installerVersionLine, c.refusal, " exit: status " + std::to_string(c.installerStatus)});
    std::string secret = test::readFileText(permitFolder_ + "/permit");
    ASSERT_EQ(secret.size(), 36u);
    EXPECT_EQ(text.find(secret), std::string::npos);
    installerPid_ = 0;
  }
}

// What a support person reads from the log alone: each case makes one thing go wrong on a real run, waits
// for its account in the log, and finds there the cause that the user's window leaves out.
struct Trouble {
  const char* name;
  enum class Cause { none, changedInstalledFile, removedFromServer } cause;
  bool fromClient;  // a hand-off by the old client; otherwise a fresh install
  std::string until;
  int signal;  // sent to the installer once `until` is in the log; 0: none
  std::vector<std::string> lines;
};

void PrintTo(const Trouble& trouble, std::ostream* out) {
  *out << trouble.name;
}

class SupportLogTroubles : public SupportLogTest, public testing::WithParamInterface<Trouble> {};

TEST_P(SupportLogTroubles, TheLogNamesTheCause) {
  const Trouble& trouble = GetParam();
  if (trouble.cause == Trouble::Cause::changedInstalledFile) {
    std::ofstream(destination() + "/Contents/Resources/version.txt", std::ios::app) << "changed\n";
  } else if (trouble.cause == Trouble::Cause::removedFromServer) {
    server_.setFault({test::Fault::Kind::status, 0, 404});
  }
  pid_t client = 0;
  pid_t fresh = 0;
  if (trouble.fromClient) {
    client = startOldClient({}, {{"XDG_STATE_HOME", stateHome()}});
    ASSERT_GT(installerPid_, 0);
  } else {
    fresh = installerPid_ = startFreshInstall();
  }
  bool arrived = waitForLog(trouble.until);
  if (arrived && trouble.signal != 0) {
    ::kill(installerPid_, trouble.signal);
    EXPECT_EQ(waitForExit(fresh, 30s), 128 + trouble.signal) << "the signal's own end";
    installerPid_ = 0;
  }
  if (client > 0) {
    ::kill(client, SIGTERM);
    waitForExit(client, 10s);
  }
  ASSERT_TRUE(arrived) << log();
  std::string text = log();
  expectInLog(text, {installerVersionLine});
  expectInLog(text, trouble.lines);
}

const std::string codesignFailure = "ZoltaInstaller 1: 安装校验未通过（codesign）。原应用已保留，请重试。";

INSTANTIATE_TEST_SUITE_P(
    Troubles, SupportLogTroubles,
    testing::Values(
        Trouble{"ChangedInstalledFile",
                Trouble::Cause::changedInstalledFile,
                true,
                " launch failed: ",
                0,
                {" launch failed: " + codesignFailure + "; cause: ",
                 "Contents/Resources/version.txt differs from the signed one"}},
        Trouble{"RemovedImage",
                Trouble::Cause::removedFromServer,
                true,
                "HTTP status 404",
                0,
                {" download: transfer of ",
                 " ended with curl status 22 (HTTP response code said error), HTTP status 404 (not on the "
                 "server) at 0 of "}},
        Trouble{"Terminated",
                Trouble::Cause::none,
                false,
                " destination: ",
                SIGTERM,
                {" exit: signal 15 (SIGTERM)\n"}},
        Trouble{"Interrupted",
                Trouble::Cause::none,
                false,
                " destination: ",
                SIGINT,
                {" exit: signal 2 (SIGINT)\n"}},
        Trouble{
            "HungUp", Trouble::Cause::none, false, " destination: ", SIGHUP, {" exit: signal 1 (SIGHUP)\n"}}),
    [](const testing::TestParamInfo<Trouble>& trouble) { return std::string(trouble.param.name); });

}  // namespace
}  // namespace zolta
