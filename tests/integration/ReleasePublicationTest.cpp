// How the vendor's release command publishes: the modes it gives, what an interruption leaves, and the
// leftovers of runs that died.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "support/BundleFixture.h"
#include "support/Release.h"
#include "support/TestSupport.h"

namespace zolta::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t payloadBytes = 1'200'000;

std::vector<std::string> releaseArguments(const std::string& app, const std::string& out) {
  return {stageBin("zolta-release"), "--app", app, "--url-base", releaseUrlBase, "--out", out};
}

ProcessResult release(const std::string& app, const std::string& out) {
  std::vector<std::string> arguments = releaseArguments(app, out);
  return runProgram(arguments.front(), {arguments.begin() + 1, arguments.end()});
}

// Names in `folder` that belong to a run's work (work folders and their claims).
std::vector<std::string> workLeftovers(const std::string& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename();
    if (name.find(".zolta-release-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Where a release goes: a new folder, or one that exists and holds something else already (the bundles, say).
struct Destination {
  const char* name;
  bool exists;
};
const Destination destinations[] = {{"new folder", false}, {"existing folder", true}};

// `parent`/out, made ready for `destination` (`parent` is made).
std::string prepareOut(const std::string& parent, const Destination& destination) {
  fs::create_directories(parent);
  std::string out = parent + "/out";
  if (destination.exists) {
    fs::create_directories(out + "/v1");
    writeFile(out + "/notes.txt", "kept\n");
  }
  return out;
}

// The vendor's umask does not reach the release: a web host serves it to everyone.
TEST(ReleasePublication, ModesAreSetWhateverTheUmask) {
  TempDir dir;
  std::string app = makeSignedBundle(dir.path(), BundleSpec{.payloadBytes = payloadBytes});
  for (const Destination& destination : destinations) {
    std::string parent = dir / destination.name;
    std::string out = prepareOut(parent, destination);
    mode_t previous = ::umask(077);
    ProcessResult made = release(app, out);
    ::umask(previous);
    ASSERT_EQ(made.status, 0) << destination.name << ": " << made.err;
    std::vector<std::string> published{out + "/payload.json", out + "/files"};
    for (const auto& entry : fs::recursive_directory_iterator(out + "/files"))
      published.push_back(entry.path());
    if (!destination.exists) published.push_back(out);
    for (const std::string& path : published) {
      FileAttributes attributes = attributesOfItem(path);
      EXPECT_EQ(attributes.permissions, attributes.type == FileType::directory ? 0755u : 0644u)
          << destination.name << ": " << path;
    }
  }
}

// The first child of `parent` running `program`, once there is one (bounded); 0 if none came.
pid_t childRunning(pid_t parent, const std::string& program) {
  for (auto limit = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < limit;) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == program) return child;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}

// Gone, or a zombie waiting for its reaper: either way it writes nothing any more (bounded).
bool ended(pid_t pid) {
  for (auto limit = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < limit;) {
    std::string text;
    try {
      text = readFileText("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
      return true;  // gone
    }
    auto state = text.rfind(')');
    if (state == std::string::npos || state + 2 >= text.size() || text[state + 2] == 'Z') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Interrupted while the image is being written, the run stops its tool and leaves nothing behind.
TEST(ReleasePublication, AnInterruptionLeavesNothingAndNoToolRunning) {
  TempDir dir;
  std::string app = makeSignedBundle(dir.path(), BundleSpec{.payloadBytes = 24'000'000});
  const struct {
    int signal;
    Destination destination;
  } cases[] = {{SIGTERM, destinations[0]}, {SIGINT, destinations[1]}, {SIGHUP, destinations[0]}};
  for (const auto& c : cases) {
    std::string parent = dir / (std::to_string(c.signal) + " " + c.destination.name);
    std::string out = prepareOut(parent, c.destination);
    pid_t run = spawnProgram(releaseArguments(app, out), environmentWith({}));
    ASSERT_GT(run, 0);
    pid_t tool = childRunning(run, "mksquashfs");
    ASSERT_GT(tool, 0) << "the image step was not seen";
    // Held where it is, half-way through the image, until the run stops it.
    ::kill(tool, SIGSTOP);
    ::kill(run, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.signal << ": status " << status;
    bool toolEnded = ended(tool);
    if (!toolEnded) ::kill(tool, SIGKILL);
    EXPECT_TRUE(toolEnded) << c.signal << ": the image tool still runs";
    EXPECT_EQ(workLeftovers(parent), std::vector<std::string>{}) << c.signal;
    EXPECT_EQ(workLeftovers(out), std::vector<std::string>{}) << c.signal;
    EXPECT_FALSE(fs::exists(out + "/files")) << c.signal;
    EXPECT_FALSE(fs::exists(out + "/payload.json")) << c.signal;
  }
}

// A run that died left its work folder; the next run removes it, but never the folder of a run still going.
TEST(ReleasePublication, LeftoversOfDeadRunsAreSwept) {
  TempDir dir;
  std::string app = makeSignedBundle(dir.path(), BundleSpec{.payloadBytes = payloadBytes});
  for (const Destination& destination : destinations) {
    std::string parent = dir / destination.name;
    std::string out = prepareOut(parent, destination);
    std::string place = destination.exists ? out : parent;
    std::string prefix = destination.exists ? ".zolta-release-" : ".out.zolta-release-";
    // A dead run: its folder, half filled, and its claim that nobody holds any more.
    std::string dead = place + "/" + prefix + "0D1E2F30-0000-4000-8000-000000000001";
    fs::create_directories(dead + "/files");
    writeFile(dead + "/files/ZoltaNext.dmg", "half an image");
    writeFile(dead + ".lock", "");
    // A live run: its claim is held.
    std::string live = place + "/" + prefix + "0D1E2F30-0000-4000-8000-000000000002";
    fs::create_directories(live);
    writeFile(live + ".lock", "");
    int claim = ::open((live + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(claim, 0);
    ASSERT_EQ(::flock(claim, LOCK_EX), 0);

    ProcessResult made = release(app, out);
    ::close(claim);
    ASSERT_EQ(made.status, 0) << destination.name << ": " << made.err;
    EXPECT_FALSE(fs::exists(dead)) << destination.name;
    EXPECT_FALSE(fs::exists(dead + ".lock")) << destination.name;
    EXPECT_TRUE(fs::exists(live)) << destination.name;
    EXPECT_TRUE(fs::exists(out + "/payload.json")) << destination.name;
  }
}

}  // namespace
}  // namespace zolta::test
