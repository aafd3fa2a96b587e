#pragma once

// The stage of the end-to-end hand-off tests: a signed release served over HTTPS, the installer laid out as
// it is installed, the old client's bundle installed in a fresh home, and the checks of a finished update.
// Orphaned processes are reparented to the test, which reaps them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "BuildSettings.h"
#include "support/Release.h"
#include "support/SampleBundle.h"
#include "support/TestSupport.h"
#include "test-server/TestServer.h"

namespace zolta::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for one of our own (or reparented) processes to end; its exit status, or -1 on time-out.
inline int waitForExit(pid_t pid, std::chrono::seconds limit) {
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

inline std::map<std::string, std::string> readKeyValues(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

class HandoffFixture : public ReleaseFixture<> {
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
    fs::copy_file(stageBin("zolta-installer"), installer());
    writeFile(home_ / "prefix/share/zolta-installer/payload.json",
              rebasePayload(release_->payload, base).encode());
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
  std::string handoffReport() const { return oldRecord() + ".handoff"; }
  std::string version() const { return readFileText(destination() + "/Contents/Resources/version.txt"); }

  // Starts the old client from the installed bundle with the hand-off options; returns once the installer
  // has been started (its pid is then known).
  pid_t startOldClient(std::vector<std::string> options,
                       std::map<std::string, std::string> extraEnvironment = {}) {
    std::vector<std::string> arguments = {"--record",  oldRecord(),       "--hand-off-to",
                                          installer(), "--permit-parent", home_ / "permits"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return startClient(arguments, extraEnvironment);
  }

  // Starts the installed bundle's executable with `arguments` (and `extraEnvironment`, which overrides the
  // fixture's variables); returns once it has reported the permit folder and the installer's pid in
  // "<old record>.handoff".
  pid_t startClient(const std::vector<std::string>& arguments,
                    std::map<std::string, std::string> extraEnvironment = {}) {
    std::vector<std::string> text = {destination() + "/Contents/MacOS/ZoltaNext"};
    text.insert(text.end(), arguments.begin(), arguments.end());
    std::map<std::string, std::string> environment = {
        {"HOME", home_.path()}, {"QT_QPA_PLATFORM", "offscreen"}, {"SAMPLE_CLIENT_RECORD", newRecord()}};
    for (const auto& [name, value] : extraEnvironment) environment[name] = value;
    pid_t client = spawnProgram(text, environmentWith(environment, {"XDG_CACHE_HOME"}));
    for (int i = 0; i < 200 && !exists(handoffReport()); ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(50ms);
    auto handoff = readKeyValues(handoffReport());
    permitFolder_ = handoff["folder"];
    installerPid_ = handoff.count("installer") ? std::stoi(handoff["installer"]) : 0;
    return client;
  }

  // The relaunched client: recorded by itself, running the installed bundle's executable.
  void expectRelaunchedFromDestination() {
    auto record = waitForRecord(newRecord());
    ASSERT_TRUE(record);
    relaunchedPid_ = record->pid;
    EXPECT_EQ(::kill(record->pid, 0), 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(record->pid) + "/exe").string(),
              destination() + "/Contents/MacOS/ZoltaNext");
    relaunchedEnvironment_ = record->environment;
  }

  // What the relaunched client's confirmation of its health returned, once it has tried.
  int confirmationStatus() {
    for (int i = 0; i < 200 && !exists(newRecord() + ".confirmed"); ++i) std::this_thread::sleep_for(50ms);
    auto values = readKeyValues(newRecord() + ".confirmed");
    return values.contains("status") ? std::stoi(values["status"]) : -1;
  }

  void expectUpdatedWithBackup() {
    EXPECT_EQ(version(), "2.0\n");
    int backups = 0;
    for (const auto& entry : fs::directory_iterator(home_ / "Applications")) {
      std::string name = entry.path().filename();
      EXPECT_FALSE(name.starts_with(".ZoltaNext-install-")) << name;
      if (name.starts_with(".ZoltaNext-before-")) {
        ++backups;
        EXPECT_EQ(readFileText(entry.path().string() + "/Contents/Resources/version.txt"), "1.0\n");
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

  TempDir home_;
  TestServer server_{release_->files(), testPki("tls-server.pem"), testPki("tls-server.key")};
  std::string permitFolder_;
  pid_t installerPid_ = 0;
  pid_t relaunchedPid_ = 0;
  std::map<std::string, std::string> relaunchedEnvironment_;
};

}  // namespace zolta::test
