/*
 * Starts the server executable as a child process, downloads a 2 MiB file from it over HTTPS while
 * one connection is dropped, and stops it with a signal. The order is fixed: the port file must
 * exist before the address can be built, and the child must be waited for before its exit status
 * can be read.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "payload/Digest.h"
#include "payload/ResumableDownload.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

using test::TempDir;

// The server program as scripts and benchmarks run it: port published in a file, faults from the command
// line, a clean exit on SIGTERM.
TEST(TestServerProgram, ServesWithCommandLineFaultsAndStopsOnTerm) {
  TempDir served, work;
  std::string source(2 * 1024 * 1024, 'z');
  test::writeFile(served / "payload.bin", source);
  std::string portFile = work / "port";
  std::vector<std::string> arguments{test::stageBin("zolta-test-server"),
                                     "--root",
                                     served.path(),
                                     "--cert",
                                     test::testPki("tls-server.pem"),
                                     "--key",
                                     test::testPki("tls-server.key"),
                                     "--port-file",
                                     portFile,
                                     "--fault",
                                     "drop:4096",
                                     "--fault-count",
                                     "1"};
  // These pointers refer into the strings of arguments, which must not change until execv has run;
  // execv needs the closing null.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  // Waiting for a real process to come up, not for a schedule.
  for (int i = 0; i < 500 && !test::exists(portFile); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait gives up after 500 rounds of 20 ms, about ten seconds.
  ASSERT_TRUE(test::exists(portFile));
  std::string port = test::readFileText(portFile);
  port.pop_back();

  std::vector<bool> reconnects;
  ResumableDownload::Timing timing;
  // Retry delays are skipped, so the reconnect costs no waiting time.
  timing.sleep = [](std::chrono::milliseconds) {};
  ResumableDownload download(work / "payload.bin.part", static_cast<std::int64_t>(source.size()), timing);
  bool complete = download.run("https://localhost:" + port + "/downloads/files/payload.bin",
                               [&](std::int64_t, bool reconnecting) {
                                 if (reconnecting) reconnects.push_back(true);
                               });
  EXPECT_TRUE(complete);
  EXPECT_EQ(reconnects.size(), 1u);  // the one dropped connection
  EXPECT_EQ(digest(work / "payload.bin.part"), sha256Hex(source));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by the signal itself would fail WIFEXITED, so this passes only if the server
  // handles SIGTERM and exits with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace zolta
