/*
 * Runs the built zolta-installer as a separate process and checks what its caller can observe: the
 * exit status, both standard streams and the files left below HOME. Tests that look at files give
 * each run a fresh temporary HOME and remove XDG_STATE_HOME and XDG_CACHE_HOME, so that the log
 * lands where logOf expects it. Status 0 belongs to the self-test, 1 to a display that is absent
 * or cannot be reached, and 2 to a refused command line, which is judged before the display. Most
 * tests wait for the installer to end; the last one polls the log and kills it, because its window
 * would stay open.
 */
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

// A fixed value, so that what goes in on the command line can be searched for in the log
// afterwards.
const std::string token = "5b7d1e94-3c28-4f0a-8e61-2d9c7a40b5f3";

// Holds only while XDG_STATE_HOME is unset in the child; otherwise the state folder would not be
// looked for below HOME.
std::string logOf(const TempDir& home) {
  return home / ".local/state/" + std::string(zoltaInstallerIdentifier) + "/installer.log";
}

TEST(InstallerBinary, SelfTestPrintsExactlyTheReportLine) {
  auto result = runProgram(stageBin("zolta-installer"), {"--self-test"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(selfTestReport) + "\n");
  EXPECT_EQ(result.err, "");
}

TEST(InstallerBinary, RefusedCommandLinesWriteOnlyTheRefusalLine) {
  // Among the rows are a repeated flag, a stray argument, an update without its other options, a
  // relative target, a target with "..", the pid 1, a mix of both modes and a bundle with an empty
  // name. Rows with a full set of options otherwise keep to the accepted form, so the refusal
  // comes from the one thing that differs.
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
    // A new home for each row, so the log that is read holds this run alone.
    TempDir home;
    auto result = runProgram(stageBin("zolta-installer"), arguments, {{"HOME", home.path()}}, {},
                             {"XDG_STATE_HOME", "XDG_CACHE_HOME"});
    EXPECT_EQ(result.status, 2) << arguments[0];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "UPDATE_ARGUMENTS_INVALID\n");
    // The word has 24 characters and the newline makes 25, which pins the length apart from the
    // literal above.
    EXPECT_EQ(result.err.size(), 25u);
    // The client that started it sees neither stream: the log keeps the refusal, the token redacted.
    std::string log = readFileText(logOf(home));
    EXPECT_NE(log.find(" start refused: the command line is not one of the installer's"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" exit: status 2\n"), std::string::npos) << log;
    // Meaningful for the rows that pass the token; the others satisfy it trivially.
    EXPECT_EQ(log.find(token), std::string::npos) << log;
  }
}

// What a home folder holds, every path below it.
std::set<std::string> contentsOf(const std::string& folder) {
  // Folders are listed as well as files, so an unexpected empty folder also breaks a comparison.
  // The set removes the directory order, which is unspecified.
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    paths.insert(fs::relative(entry.path(), folder).string());
  }
  return paths;
}

// A command line of the accepted form, so the run passes the argument check and gets as far as the
// display. The pid is the test's own, which stays alive throughout. Neither the target nor the
// permit is created.
std::vector<std::string> handoffArguments(const TempDir& home) {
  return {"--update-target", home / "Applications/ZoltaNext.app",
          "--wait-pid",      std::to_string(::getpid()),
          "--update-permit", home / "permits/permit",
          "--update-token",  token};
}

// Removed from the child's environment. QT_QPA_PLATFORM is among them because it could select a
// platform that needs no display; the two XDG folders keep cache and log below the temporary HOME.
const std::vector<std::string> displayVariables = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                                   "XDG_CACHE_HOME", "XDG_STATE_HOME"};

TEST(InstallerBinary, WithoutADisplayTheWindowedModesSayWhyAndTouchNothingButTheLog) {
  for (bool handoff : {false, true}) {
    TempDir home;
    // Created in both modes, so one expected listing serves both and a permit written there would
    // show up.
    fs::create_directories(home / "permits");
    auto arguments = handoff ? handoffArguments(home) : std::vector<std::string>{};
    auto result =
        runProgram(stageBin("zolta-installer"), arguments, {{"HOME", home.path()}}, {}, displayVariables);
    EXPECT_EQ(result.status, 1) << handoff << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
    // The first newline must be the last character, so the message is one line. For empty output
    // find() returns npos and size() - 1 wraps to the same value, which is why the ends_with check
    // is needed too.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_NE(result.err.find("DISPLAY"), std::string::npos) << result.err;
    // No cache, no answer to the client: only the log, which keeps the refusal for support.
    const std::string logFolder = ".local/state/" + std::string(zoltaInstallerIdentifier);
    EXPECT_EQ(contentsOf(home.path()), (std::set<std::string>{"permits", ".local", ".local/state", logFolder,
                                                              logFolder + "/installer.log"}))
        << handoff;
    std::string log = readFileText(logOf(home));
    EXPECT_NE(log.find(" start refused: no display"), std::string::npos) << log;
    EXPECT_NE(log.find(" exit: status 1\n"), std::string::npos) << log;
  }
}

TEST(InstallerBinary, ADisplayThatCannotBeReachedIsReportedTheSameWay) {
  for (bool handoff : {false, true}) {
    TempDir home;
    fs::create_directories(home / "permits");
    auto arguments = handoff ? handoffArguments(home) : std::vector<std::string>{};
    // DISPLAY is set this time, so the failure comes only when Qt tries to connect, not from a
    // missing variable.
    auto result = runProgram(stageBin("zolta-installer"), arguments,
                             {{"HOME", home.path()}, {"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":97"}}, {},
                             {"WAYLAND_DISPLAY", "XDG_CACHE_HOME", "XDG_STATE_HOME"});
    EXPECT_EQ(result.status, 1) << handoff << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_NE(result.err.find("DISPLAY"), std::string::npos) << result.err;
    // An empty folder means that the client received no answer.
    EXPECT_TRUE(fs::is_empty(home / "permits"));
    EXPECT_FALSE(fs::exists(home / ".cache"));
    // Qt's own account of it is kept for support.
    std::string log = readFileText(logOf(home));
    EXPECT_NE(log.find(" qt"), std::string::npos) << log;
    EXPECT_NE(log.find(" start refused: the display cannot be reached"), std::string::npos) << log;
    EXPECT_NE(log.find(" exit: status 1\n"), std::string::npos) << log;
  }
}

// The bad command line must yield 2 here, not the 1 of a missing display, and the self-test must
// succeed without any display.
TEST(InstallerBinary, WithoutADisplayTheCommandLineIsStillJudgedFirst) {
  TempDir home;
  auto refused = runProgram(stageBin("zolta-installer"), {"--self-test", "extra"}, {{"HOME", home.path()}},
                            {}, displayVariables);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "UPDATE_ARGUMENTS_INVALID\n");
  // The self-test writes its line and nothing else, no log either.
  TempDir selfTestHome;
  // Uses its own home because the refused run leaves a log in the first one, which would spoil the
  // emptiness check.
  auto selfTest = runProgram(stageBin("zolta-installer"), {"--self-test"}, {{"HOME", selfTestHome.path()}},
                             {}, displayVariables);
  EXPECT_EQ(selfTest.status, 0);
  EXPECT_EQ(selfTest.out, std::string(selfTestReport) + "\n");
  EXPECT_EQ(selfTest.err, "");
  EXPECT_TRUE(fs::is_empty(selfTestHome.path()));
}

// The window stays open in the fresh install: the test waits until its log shows the launch has run, then
// ends it.
TEST(InstallerBinary, TheWindowedModesKeepQtMessagesOffTheStandardStreams) {
  TempDir home;
  std::string log = home / ".local/state/" + std::string(zoltaInstallerIdentifier) + "/installer.log";
  // Started without waiting for its end. The offscreen platform needs no display, and removing
  // XDG_RUNTIME_DIR makes Qt emit a warning that has to go somewhere.
  pid_t pid = test::spawnProgram(
      {stageBin("zolta-installer")},
      test::environmentWith(
          {{"HOME", home.path()}, {"QT_QPA_PLATFORM", "offscreen"}},
          {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_STATE_HOME", "DISPLAY", "WAYLAND_DISPLAY"}),
      {home / "out", home / "err"});
  bool launched = false;
  // At most 600 pauses of 50 ms, about 30 seconds. Either outcome of the launch ends the wait,
  // since only the streams matter here.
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
  // Asserted only after the process has been killed and reaped, so a failure leaves no installer
  // behind.
  ASSERT_TRUE(launched) << readFileText(home / "err");
  EXPECT_EQ(readFileText(home / "out"), "");
  EXPECT_EQ(readFileText(home / "err"), "");
  std::string text = readFileText(log);
  // Proves that Qt did have something to say; without it, the two empty streams would show
  // nothing.
  EXPECT_NE(text.find("XDG_RUNTIME_DIR"), std::string::npos) << text;
  EXPECT_NE(text.find(" start: fresh install"), std::string::npos) << text;
}

}  // namespace
}  // namespace zolta
