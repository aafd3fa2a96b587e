/*
 * Checks whether the client named in an update request counts as running, gone or changed, against
 * real processes whose executables are copied into temporary bundles. RunningProgram starts and
 * owns such a process, requestFor names it in a request, and probeOutcome turns the answer or the
 * error into one string to compare. The test process is the parent of these programs and decides
 * when they are reaped, so it can hold one as a zombie while it probes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "handoff/OldClientWatch.h"
#include "platform/Error.h"
#include "platform/LinuxWorkspace.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces because inside
// one it would name a different variable.
extern char** environ;

namespace zolta {
namespace {

using test::TempDir;

// A real compiled program running from a chosen path: `program` (by default /bin/sleep) copied there.
class RunningProgram {
 public:
  explicit RunningProgram(const std::string& executable, const std::string& program = "/bin/sleep") {
    std::filesystem::create_directories(std::filesystem::path(executable).parent_path());
    // A copy and not a link: /proc/<pid>/exe shows the resolved file, so a symbolic link would
    // lead back to the original program's folder.
    std::filesystem::copy_file(program, executable, std::filesystem::copy_options::overwrite_existing);
    std::string path = executable;
    char arg0[] = "ZoltaNext";
    // Seconds for sleep, so a program left behind by a crashed test ends by itself after a minute.
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    // posix_spawn returns the error number and leaves the pid unspecified on failure, hence the
    // explicit -1.
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~RunningProgram() { stop(); }
  void stop() {
    // The guard matters because kill(-1) would signal every process the user may reach. Resetting
    // pid_ afterwards makes a second call harmless, so the destructor cannot hit a number that has
    // been given to another process.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }

  // Ends the program but leaves it unreaped, as a parent that reaps late leaves its child: a zombie.
  bool exitWithoutBeingReaped() const {
    ::kill(pid_, SIGKILL);
    for (int i = 0; i < 2000; ++i) {
      // Zeroed because WNOHANG also returns 0 when the child has not exited yet, and si_pid tells
      // the two apart. WNOWAIT leaves the child waitable, so it stays a zombie until stop().
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_)
        return true;
      ::usleep(1000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// The tests vary only the target and the pid; the remaining fields are fillers.
UpdateRequest requestFor(const std::string& target, pid_t pid) {
  return UpdateRequest{target, static_cast<std::int32_t>(pid), "/tmp/p/permit", "x", std::nullopt};
}

// Only Error becomes text; any other exception escapes and fails the test.
std::string probeOutcome(const UpdateRequest& request) {
  try {
    return parentStillRunning(request) ? "running" : "gone";
  } catch (const Error& error) {
    return error.description();
  }
}

TEST(ParentStillRunning, TheClientFromItsBundleIsRunning) {
  TempDir dir;
  std::string bundle = dir / "ZoltaNext.app";
  RunningProgram client(bundle + "/Contents/MacOS/ZoltaNext");
  ASSERT_GT(client.pid(), 0);
  EXPECT_EQ(probeOutcome(requestFor(bundle, client.pid())), "running");

  // The same bundle named through a linked folder is still the client.
  std::filesystem::create_directory_symlink(dir.path(), dir / "linked");
  EXPECT_EQ(probeOutcome(requestFor(dir / "linked/ZoltaNext.app", client.pid())), "running");

  // Saved first, because stop() resets the stored pid to -1.
  pid_t exited = client.pid();
  client.stop();
  EXPECT_EQ(probeOutcome(requestFor(bundle, exited)), "gone");
}

TEST(ParentStillRunning, TheSameProgramFromElsewhereIsAChangedProcess) {
  TempDir dir;
  RunningProgram other(dir / "Other.app/Contents/MacOS/ZoltaNext");
  ASSERT_GT(other.pid(), 0);
  // The pid is alive but runs from another bundle, as a reused number would. That must be an
  // error, neither "running" nor "gone".
  EXPECT_EQ(probeOutcome(requestFor(dir / "ZoltaNext.app", other.pid())),
            "旧客户端进程已变化，请从客户端重新发起更新。");
}

TEST(ParentStillRunning, AClientThatQuitButIsNotYetReapedHasGone) {
  TempDir dir;
  std::string bundle = dir / "ZoltaNext.app";
  RunningProgram client(bundle + "/Contents/MacOS/ZoltaNext");
  ASSERT_GT(client.pid(), 0);
  const UpdateRequest request = requestFor(bundle, client.pid());
  ASSERT_EQ(probeOutcome(request), "running");

  ASSERT_TRUE(client.exitWithoutBeingReaped());
  ASSERT_EQ(::kill(client.pid(), 0), 0) << "a zombie still answers the signal probe";
  EXPECT_EQ(probeOutcome(request), "gone");
  int pauses = 0;
  // The clock stands still at 0.0, so the wait cannot end by reaching 120. It has to end through
  // the probe, and zero pauses show that the first answer was enough.
  EXPECT_NO_THROW(waitForParent(
      request, 120, [](const UpdateRequest& r) { return parentStillRunning(r); }, [] { return 0.0; },
      [&pauses](double) { ++pauses; }));
  EXPECT_EQ(pauses, 0);
}

// Its process shows as a zombie in /proc/<pid>/stat and no longer names its executable at /proc/<pid>/exe,
// yet it runs: the client is still there until its last thread ends.
TEST(ParentStillRunning, AClientWhoseMainThreadEndedWhileAnotherRunsIsStillRunning) {
  TempDir dir;
  std::string bundle = dir / "ZoltaNext.app";
  RunningProgram client(bundle + "/Contents/MacOS/ZoltaNext", ZOLTA_MAIN_THREAD_ENDS);
  ASSERT_GT(client.pid(), 0);
  bool mainThreadEnded = false;
  // Polls for about two seconds until the main thread's state reads Z, the condition this test is
  // about.
  for (int i = 0; i < 2000 && !mainThreadEnded; ++i) {
    auto fields = processStatFields(client.pid());
    mainThreadEnded = fields && fields->starts_with("Z");
    if (!mainThreadEnded) ::usleep(1000);
  }
  ASSERT_TRUE(mainThreadEnded);

  EXPECT_EQ(processHasExited(client.pid()), false);
  EXPECT_EQ(probeOutcome(requestFor(bundle, client.pid())), "running");
  EXPECT_EQ(bundleOfProcess(client.pid()), bundle) << "found among the running clients";
  EXPECT_FALSE(processTerminated(client.pid(), processStartTime(client.pid())));

  // SIGKILL ends every thread, and waitid reports the process only when none remains, so this time
  // the zombie state means a real exit.
  ASSERT_TRUE(client.exitWithoutBeingReaped());
  EXPECT_EQ(processHasExited(client.pid()), true);
  EXPECT_EQ(probeOutcome(requestFor(bundle, client.pid())), "gone");
}

TEST(ParentStillRunning, AProcessThatMayNotBeSignalledIsAFailureNotAGuess) {
  ZOLTA_SKIP_WITHOUT_ROOT();
  TempDir dir;
  std::string bundle = dir / "ZoltaNext.app";
  RunningProgram client(bundle + "/Contents/MacOS/ZoltaNext");
  ASSERT_GT(client.pid(), 0);
  // The client belongs to root; an unprivileged installer may not signal it.
  auto request = requestFor(bundle, client.pid());
  // The signal is denied, which differs from finding no such process, so the probe must report
  // that it cannot tell.
  EXPECT_EQ(test::runAsUnprivileged([&] { return probeOutcome(request); }),
            "无法确认旧客户端是否已退出，请稍后重试。");
}

}  // namespace
}  // namespace zolta
