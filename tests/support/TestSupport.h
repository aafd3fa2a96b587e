#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zolta::test {

// A fresh folder under /tmp, removed with everything in it when the object goes away. Its path is canonical
// (no link anywhere in it), so path checks see it as it is.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Where the build put things.
std::string stageBin(const std::string& program);  // bin/<program> of the runnable tree
std::string testPki(const std::string& file);      // a file of the build's test PKI
std::string sourcePath(const std::string& relative);

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFileText(const std::string& path);

// `size` random bytes from the generator's `seed` (not 0), the same for the same seed: nothing in them for a
// compression to find.
std::string randomBytes(std::size_t size, std::uint64_t seed = 0x9e3779b97f4a7c15u);
bool exists(const std::string& path);  // without following a final link

// The uid and gid that tests drop to when a check must not run as root (root passes permission checks).
inline constexpr uid_t unprivilegedUid = 65534;
inline constexpr gid_t unprivilegedGid = 65534;

// Sets an environment variable for the object's lifetime, then puts back what was there; the processes
// started meanwhile inherit it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Runs `body` in a forked child without root: as root, the child drops to the unprivileged user first; as
// an ordinary user it runs as that user. Returns what `body` returned (with a note if the child died). The
// child never returns into the test framework.
std::string runAsUnprivileged(const std::function<std::string()>& body);

// Whether this process runs as root; tests that need a second user (files or processes owned by someone
// else, a mount namespace) skip themselves without it.
bool runningAsRoot();
#define ZOLTA_SKIP_WITHOUT_ROOT() \
  if (!::zolta::test::runningAsRoot()) GTEST_SKIP() << "needs root to act as a second user"

// Runs `body` in a forked child; returns what it returned (for code that must run in its own process).
std::string runInChild(const std::function<std::string()>& body);

// Waits (a few milliseconds at most) until the clock that stamps files has moved on, so that what was
// written before is older than anything that happens next.
void waitForTheNextFileSystemTick();

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// This process's environment with `changes` applied: entries named in `removed` are left out.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes,
                                         const std::vector<std::string>& removed = {});

// Files that a started program's standard output and error are written to; an empty name inherits the
// stream.
struct StreamFiles {
  std::string out;
  std::string err;
};

// Starts a program with exact arguments and the given environment ("NAME=VALUE" entries) without waiting.
pid_t spawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   const StreamFiles& streams = {});

// The path of an installed program, looked up in $PATH and then in the system folders that an ordinary
// user's $PATH often leaves out (/usr/sbin, /sbin); nothing when it is not installed.
std::optional<std::string> installedProgram(const std::string& name);

// Runs a program with exact arguments and extra environment entries (those named in `removed` left out),
// capturing both streams.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment = {},
                         const std::string& input = {}, const std::vector<std::string>& removed = {});

}  // namespace zolta::test
