/*
 * Exercises LogFile against real files: entries go in through write(), and the tests read back the
 * text, sizes, modes and file names that result. The first tests cover the format of a line,
 * rotation into installer.log.1, the cutting of long entries and a rotation done by someone else.
 * The next plant links, FIFOs, foreign owners or loose modes before LogFile::open and check
 * whether it refuses or repairs them. The last ones write from several threads at once and check
 * how stateFolder picks its folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using test::exists;
using test::readFileText;
using test::TempDir;
using test::writeFile;

// An empty file gives an empty vector, so callers that use back() or an index need at least one
// line.
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFileText(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type but keeps the setuid, setgid and sticky bits, so comparing with 0700 also proves those are
// clear.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(LogFile, CreatesAPrivateFolderAndFileWithOneStampedLinePerEntry) {
  TempDir dir;
  std::string folder = dir / "state/deeper/com.zolta.installer";
  // With no umask the modes seen below are those LogFile itself asks for; under 077 a folder
  // requested as 0777 would still come out as 0700 and pass. The umask belongs to the whole
  // process, so it is put back right after the open.
  mode_t previous = ::umask(0);
  auto log = LogFile::open(folder);
  ::umask(previous);
  ASSERT_TRUE(log);
  log->write("first step");
  log->write("an error\nwith a second line\tand a tab");

  EXPECT_EQ(modeOf(dir / "state"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/installer.log"), 0600u);
  auto lines = linesOf(folder + "/installer.log");
  // The second entry contains a newline but must not become two lines: the newline and the tab
  // each turn into a space.
  ASSERT_EQ(lines.size(), 2u);
  std::string pid = std::to_string(::getpid());
  std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )" + pid + " (.*)");
  // Holds positions inside the matched string, so the element of lines must outlive its use.
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, stamped)) << lines[0];
  EXPECT_EQ(match[1], "first step");
  ASSERT_TRUE(std::regex_match(lines[1], match, stamped)) << lines[1];
  EXPECT_EQ(match[1], "an error with a second line and a tab");
}

TEST(LogFile, RotatesBeforeTheBoundAndKeepsAtMostTwoFiles) {
  TempDir dir;
  // With a five-digit pid a line such as "entry 42" takes 40 bytes: 24 for the stamp, 5 for the
  // pid, 8 for the text, two spaces and a newline. About ten lines fit, so 100 entries rotate the
  // log many times.
  constexpr std::int64_t bound = 400;
  auto log = LogFile::open(dir.path(), bound);
  ASSERT_TRUE(log);
  for (int i = 0; i < 100; ++i) log->write("entry " + std::to_string(i));

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename());
  // Later rotations replace installer.log.1 instead of adding a .2.
  EXPECT_EQ(names, (std::set<std::string>{"installer.log", "installer.log.1"}));
  EXPECT_LE(fs::file_size(dir / "installer.log"), static_cast<std::uintmax_t>(bound));
  EXPECT_LE(fs::file_size(dir / "installer.log.1"), static_cast<std::uintmax_t>(bound));
  // Guards against rotating too early: a file is moved aside only when well filled.
  EXPECT_GT(fs::file_size(dir / "installer.log.1"), static_cast<std::uintmax_t>(bound) / 2);
  // The newest entries are in the log, the ones just before them in the older file, and the oldest are gone.
  EXPECT_TRUE(linesOf(dir / "installer.log").back().ends_with(" entry 99"));
  auto older = linesOf(dir / "installer.log.1");
  auto newer = linesOf(dir / "installer.log");
  // No entry may be lost at the rotation. If the newer file has 10 lines, it holds entries 90 to
  // 99, and the older one must end with 99 - 10 = 89.
  EXPECT_EQ(older.back().substr(older.back().rfind(' ') + 1),
            std::to_string(99 - static_cast<int>(newer.size())));
  EXPECT_EQ(readFileText(dir / "installer.log.1").find(" entry 0\n"), std::string::npos);
  EXPECT_EQ(modeOf(dir / "installer.log.1"), 0600u);
}

TEST(LogFile, AnOverlongEntryIsCutToKeepTheBound) {
  TempDir dir;
  auto log = LogFile::open(dir.path(), 8000);
  ASSERT_TRUE(log);
  // Multi-byte characters: the cut falls on a character boundary, so the line stays valid UTF-8.
  std::string message;
  // Three bytes each in UTF-8, so the message is 9000 bytes and exceeds the bound of 8000 on its
  // own.
  for (int i = 0; i < 3000; ++i) message += "日";
  log->write(message);
  log->write("next");
  auto lines = linesOf(dir / "installer.log");
  ASSERT_EQ(lines.size(), 2u);
  // The cut line takes little more than half the bound, which leaves room for "next" in the same
  // file; hence two lines and no rotation.
  EXPECT_LT(lines[0].size(), 4100u);
  // Skips past the second space, that is, past the stamp and the pid.
  std::string kept = lines[0].substr(lines[0].find(' ', lines[0].find(' ') + 1) + 1);
  // A cut inside a character would leave a remainder of 1 or 2.
  EXPECT_EQ(kept.size() % 3, 0u);
  EXPECT_TRUE(kept.ends_with("日"));
}

TEST(LogFile, FollowsTheFileThatAnotherInstallerRotated) {
  TempDir dir;
  auto mine = LogFile::open(dir.path());
  ASSERT_TRUE(mine);
  mine->write("before");
  // The open log's descriptor still refers to the renamed file, so the next write has to notice
  // that the path no longer leads there. Otherwise "after" would end up in installer.log.1, which
  // must keep its single line.
  fs::rename(dir / "installer.log", dir / "installer.log.1");
  mine->write("after");
  EXPECT_TRUE(readFileText(dir / "installer.log").ends_with(" after\n"));
  EXPECT_EQ(linesOf(dir / "installer.log.1").size(), 1u);
}

TEST(LogFile, NeverWritesThroughALinkOrIntoSomethingElse) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string& folder, const std::string& elsewhere)> plant;
  };
  const std::vector<Case> cases = {
      {"the log is a link",
       [](const TempDir&, const std::string& folder, const std::string& elsewhere) {
         fs::create_directories(folder);
         fs::create_symlink(elsewhere, folder + "/installer.log");
       }},
      {"the folder is a link",
       [](const TempDir& dir, const std::string& folder, const std::string&) {
         fs::create_directories(dir / "real");
         fs::create_directories(dir / "state");
         // Only the last component, state/log, is a link; state itself is a real folder.
         fs::create_symlink(dir / "real", folder);
       }},
      {"the log is a FIFO",
       [](const TempDir&, const std::string& folder, const std::string&) {
         fs::create_directories(folder);
         // Opening a FIFO for writing can block until a reader appears, so a plain open might hang
         // here instead of failing.
         ASSERT_EQ(::mkfifo((folder + "/installer.log").c_str(), 0600), 0);
       }},
      {"the log is a folder", [](const TempDir&, const std::string& folder,
                                 const std::string&) { fs::create_directories(folder + "/installer.log"); }},
      {"the folder cannot be made", [](const TempDir& dir, const std::string&,
                                       const std::string&) { writeFile(dir / "state", "a file"); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string folder = dir / "state/log";
    std::string elsewhere = dir / "elsewhere";
    writeFile(elsewhere, "untouched\n");
    c.plant(dir, folder, elsewhere);
    auto log = LogFile::open(folder);
    EXPECT_FALSE(log) << c.name;
    // Writes even though the expectation has failed, so that the checks below also show where the
    // entry went.
    if (log) log->write("leak");
    EXPECT_EQ(readFileText(elsewhere), "untouched\n") << c.name;
    EXPECT_FALSE(exists(dir / "real/installer.log")) << c.name;
  }
}

// What the header promises holds for what was there before: the user's own folder and file with group or
// other bits are made private (0700, 0600) and used; a file with a second link (it could be any file of the
// user's) or of another user is never written.
TEST(LogFile, FoldersAndFilesArePrivateAndASharedFileIsNeverWritten) {
  // folderMode is checked in every case that runs, also when the open is refused; fileMode counts
  // only when opened is true.
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& folder, const std::string& elsewhere)> plant;
    bool opened;
    mode_t folderMode;
    mode_t fileMode;  // of the log, when opened
  };
  const std::vector<Case> cases = {
      {"a folder anyone may write", false,
       [](const std::string& folder, auto&) { ::chmod(folder.c_str(), 0777); }, true, 0700, 0600},
      {"a folder others may read", false,
       [](const std::string& folder, auto&) { ::chmod(folder.c_str(), 0755); }, true, 0700, 0600},
      {"a log anyone may write", false,
       [](const std::string& folder, auto&) {
         writeFile(folder + "/installer.log", "earlier\n");
         ::chmod((folder + "/installer.log").c_str(), 0666);
       },
       true, 0700, 0600},
      {"a log with a second link", false,
       [](const std::string& folder, const std::string& elsewhere) {
         // A hard link shares its content with elsewhere, so anything written to the log would
         // show up in the final check of that file.
         ASSERT_EQ(::link(elsewhere.c_str(), (folder + "/installer.log").c_str()), 0);
       },
       false, 0700, 0},
      {"a log of another user", true,
       [](const std::string& folder, auto&) {
         // Mode 0600 is what a log should have, so only the owner is wrong.
         writeFile(folder + "/installer.log", "earlier\n", 0600);
         ASSERT_EQ(::chown((folder + "/installer.log").c_str(), test::unprivilegedUid, test::unprivilegedGid),
                   0);
       },
       false, 0700, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes over this one case; a skip would end the test for the remaining cases too.
    if (c.needsRoot && !test::runningAsRoot()) continue;
    TempDir dir;
    const std::string folder = dir / "log";
    const std::string elsewhere = dir / "elsewhere";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    // Mode 0600 leaves the second link as the only thing wrong when this file is linked in as the
    // log.
    writeFile(elsewhere, "untouched\n", 0600);
    c.plant(folder, elsewhere);
    auto log = LogFile::open(folder);
    EXPECT_EQ(static_cast<bool>(log), c.opened);
    if (log) {
      log->write("entry");
      EXPECT_TRUE(readFileText(folder + "/installer.log").ends_with(" entry\n"));
      EXPECT_EQ(modeOf(folder + "/installer.log"), c.fileMode);
    }
    EXPECT_EQ(modeOf(folder), c.folderMode);
    EXPECT_EQ(readFileText(elsewhere), "untouched\n");
  }
}

TEST(LogFile, AFolderOfAnotherUserIsNotUsed) {
  ZOLTA_SKIP_WITHOUT_ROOT();
  TempDir dir;
  std::string folder = dir / "log";
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), test::unprivilegedUid, test::unprivilegedGid), 0);
  // Root could write into this folder regardless of its owner, so the refusal has to come from a
  // check of the owner.
  EXPECT_FALSE(LogFile::open(folder));
  EXPECT_FALSE(exists(folder + "/installer.log"));
}

TEST(LogFile, EntriesFromManyThreadsStayWholeLines) {
  TempDir dir;
  // 8 x 200 entries of about 50 bytes make some 80000 bytes, so the log rotates about twenty times
  // while the threads compete.
  auto log = LogFile::open(dir.path(), 4000);
  ASSERT_TRUE(log);
  constexpr int threads = 8, entries = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop goes on changing it; log can be a reference because every
    // thread is joined before it goes away.
    writers.emplace_back([&log, t] {
      for (int i = 0; i < entries; ++i)
        log->write("thread " + std::to_string(t) + " entry " + std::to_string(i));
    });
  }
  for (auto& writer : writers) writer.join();
  std::regex whole(R"(\S+ \d+ thread \d entry \d+)");
  for (const char* name : {"installer.log", "installer.log.1"}) {
    for (const auto& line : linesOf(dir / name)) EXPECT_TRUE(std::regex_match(line, whole)) << line;
    EXPECT_LE(fs::file_size(dir / name), 4000u);
  }
  // The last line written overall is the last one of some thread, so it is an entry 199 and must
  // be in the newer file.
  EXPECT_TRUE(readFileText(dir / "installer.log").find(" entry 199\n") != std::string::npos);
}

TEST(StateFolder, FollowsXdgStateHomeOnlyWhenAbsolute) {
  struct Case {
    const char* stateHome;  // nullptr: unset
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"/srv/state", "/srv/state"},
      {"relative/state", "/home/someone/.local/state"},
      {"", "/home/someone/.local/state"},
      {nullptr, "/home/someone/.local/state"},
  };
  for (const auto& c : cases) {
    // HOME is fixed inside the callback, which makes the fallback predictable: /home/someone
    // followed by /.local/state.
    std::string folder = test::runInChild([&c] {
      ::setenv("HOME", "/home/someone", 1);
      // An unset variable and an empty one are separate cases, and setenv needs a real string, so
      // nullptr takes the other branch.
      if (c.stateHome != nullptr) {
        ::setenv("XDG_STATE_HOME", c.stateHome, 1);
      } else {
        ::unsetenv("XDG_STATE_HOME");
      }
      return stateFolder();
    });
    EXPECT_EQ(folder, c.expected) << (c.stateHome ? c.stateHome : "unset");
  }
}

}  // namespace
}  // namespace zolta
