/*
 * Runs real system tools through the command runner and its asTool wrapper, and checks what comes
 * back: the whole standard output, or an Error. A tool that starts and then fails gives the tool
 * failure, while one that cannot start gives the platform's own error. Failing calls go through a
 * helper that catches the Error, so tests can compare its domain, text and cause. One test builds
 * a small process tree to show that a tool dies with the process that started it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "install/Command.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

// Returns a copy of the caught Error so it can be inspected after the call. An exception of
// another type passes through and fails the test by itself.
Error errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return error;
  }
  // Records the failure without leaving the function, since the fatal assertions of GoogleTest
  // work only in functions returning void; the value returned next merely lets the caller go on.
  ADD_FAILURE() << "no error thrown";
  return failure("");
}

TEST(Command, ReturnsTheStandardOutputWhole) {
  EXPECT_EQ(command("/bin/true", {}), "");
  // Far more than a pipe holds: the runner must read while the tool writes.
  std::string large = command("/usr/bin/head", {"-c", "10485760", "/dev/zero"});
  EXPECT_EQ(large.size(), 10485760u);
  // Checks the content as well as the size: npos means that no byte other than zero was found.
  EXPECT_EQ(large.find_first_not_of('\0'), std::string::npos);
}

TEST(Command, StandardErrorIsNeitherReturnedNorShown) {
  // The capture redirects this process's own standard error, so text from a tool that had
  // inherited it would land here.
  testing::internal::CaptureStderr();
  std::string output = command("/bin/sh", {"-c", "echo out; echo err >&2"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(output, "out\n");
}

TEST(Command, ArgumentsReachTheToolUnchanged) {
  std::vector<std::string> arguments{"two words", "\"quoted\"", "'single'", "*",
                                     "$HOME",     "a;b|c",      "",         "tab\there"};
  // printf repeats its format for each argument, giving one line apiece and a blank line for the
  // empty one. A shell in between would expand * and $HOME and split at the semicolon.
  std::vector<std::string> printed{"%s\n"};
  printed.insert(printed.end(), arguments.begin(), arguments.end());
  std::string expected;
  for (const auto& argument : arguments) expected += argument + "\n";
  EXPECT_EQ(command("/usr/bin/printf", printed), expected);
}

TEST(Command, NonZeroExitIsTheToolFailureNamedAfterTheTool) {
  // Without a third argument the failure takes the last part of the tool's path; with one, as in
  // the ditto case, it takes that name. Output printed before the failure is dropped, and death by
  // signal counts like a non-zero exit.
  EXPECT_EQ(errorOf([] { command("/bin/false", {}); }), toolFailure("false"));
  EXPECT_EQ(errorOf([] { command("/bin/sh", {"-c", "echo partial; exit 3"}); }), toolFailure("sh"));
  EXPECT_EQ(errorOf([] { command("/bin/sh", {"-c", "kill -9 $$"}); }), toolFailure("sh"));
  EXPECT_EQ(errorOf([] { command("/bin/false", {}, "ditto"); }), toolFailure("ditto"));
}

TEST(Command, ToolThatCannotStartIsThePlatformError) {
  // The second call passes a display name, which must not turn a failed start into a tool failure.
  const std::vector<std::function<void()>> starts{
      [] { command("/nonexistent/zolta-tool", {}); },
      [] { command("/nonexistent/zolta-tool", {}, "ditto"); },
  };
  for (const auto& start : starts) {
    Error error = errorOf(start);
    EXPECT_EQ(error.domain(), posixErrorDomain);
    EXPECT_EQ(error.code(), ENOENT);
    EXPECT_NE(error.description().find(std::strerror(ENOENT)), std::string::npos);
    EXPECT_EQ(error.description().find("安装校验未通过"), std::string::npos);
  }
}

// A tool left running by a killed installer would go on writing into the dead run's folders. The installer
// here is a real process running the command runner on a thread of its own, as the installer does; the test
// waits for the tool as its adopter.
TEST(Command, AToolEndsWithAKilledInstaller) {
  test::TempDir dir;
  const std::string started = dir / "started";
  // Opening a FIFO blocks until the other end is open too, so reading the pid also waits for the
  // tool to start, with no polling.
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  EXPECT_EQ(test::runInChild([&]() -> std::string {
              // Makes this process the parent of orphaned descendants, so it can wait for the tool
              // once the installer is gone. It is set in the forked child, which leaves the test
              // process as it was.
              if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return "cannot adopt orphans";
              pid_t installer = ::fork();
              if (installer == 0) {
                std::thread([&] {
                  try {
                    // With sh -c the first argument after the script becomes $0, here the FIFO's
                    // path. exec keeps the process id, so the pid written by the shell is that of
                    // sleep.
                    command("/bin/sh", {"-c", "echo $$ >\"$0\"; exec sleep 30", started});
                  } catch (...) {
                  }
                }).join();
                ::_exit(0);
              }
              // The tool's pid, once it runs (the first read waits for it).
              const pid_t tool = std::stoi(test::readFileText(started));
              ::kill(installer, SIGKILL);
              ::waitpid(installer, nullptr, 0);
              int status = 0;
              if (::waitpid(tool, &status, 0) != tool) return "tool not adopted";
              // A tool that survived would finish its 30 seconds and exit normally, so the wait
              // ends either way and the status tells the two apart.
              return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "killed with the installer"
                                                                        : "outlived the installer";
            }),
            "killed with the installer");
}

TEST(AsTool, PassesResultsAndTurnsAnyRefusalIntoTheNamedToolFailure) {
  EXPECT_EQ(asTool("zipinfo", [] { return 7; }), 7);
  EXPECT_EQ(errorOf([] { asTool("zipinfo", [] { throw std::runtime_error("bad listing"); }); }),
            toolFailure("zipinfo"));
  // Even an error that is already a platform Error is replaced, and in the next line the inner
  // failure of false gives way to ditto.
  EXPECT_EQ(errorOf([] { asTool("spctl", [] { throw posixError(EACCES, "/x"); }); }), toolFailure("spctl"));
  EXPECT_EQ(errorOf([] { asTool("ditto", [] { command("/bin/false", {}); }); }), toolFailure("ditto"));
}

// The user's text stays the tool failure's own; the refusal's text, which support needs, is its cause and
// reaches the log.
TEST(AsTool, KeepsTheRefusalAsTheCauseThatTheLogRecords) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string tool;
    std::string cause;
  };
  // The causes name the path that really ran, even where the user's text shows another name, as
  // with hdiutil. In the nested case the inner failure keeps its own cause, so the log shows the
  // whole chain down to the exit status.
  const std::vector<Case> cases = {
      {"refusal", [] { asTool("codesign", [] { throw std::runtime_error("version.txt differs"); }); },
       "codesign", "version.txt differs"},
      {"platform error", [] { asTool("spctl", [] { throw posixError(EACCES, "/x"); }); }, "spctl",
       "NSPOSIXErrorDomain 13: " + std::string(std::strerror(EACCES)) + ": /x"},
      {"tool status",
       [] {
         command("/bin/sh", {"-c", "exit 3"}, "hdiutil");
       },
       "hdiutil", "/bin/sh exited with status 3"},
      {"tool killed",
       [] {
         command("/bin/sh", {"-c", "kill -9 $$"});
       },
       "sh", "/bin/sh was killed by signal 9"},
      {"nested", [] { asTool("ditto", [] { command("/bin/false", {}); }); }, "ditto",
       "ZoltaInstaller 1: " + toolFailure("false").description() +
           "; cause: /bin/false exited with status 1"},
  };
  for (const auto& c : cases) {
    Error error = errorOf(c.call);
    EXPECT_EQ(error.description(), toolFailure(c.tool).description()) << c.name;
    EXPECT_EQ(error.cause(), c.cause) << c.name;
    EXPECT_EQ(explain(std::make_exception_ptr(error)),
              "ZoltaInstaller 1: " + toolFailure(c.tool).description() + "; cause: " + c.cause)
        << c.name;
  }
  // describe gives the user's text alone, so the cause "why" must not appear in it; explain is the
  // one that appends causes.
  EXPECT_EQ(describe(std::make_exception_ptr(toolFailure("codesign", "why"))),
            toolFailure("codesign").description());
}

}  // namespace
}  // namespace zolta
