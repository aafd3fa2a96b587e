// isolatedUpdateEnvironment on arbitrary environments. Input: lines of NAME=VALUE (the first entry of a name
// counts, as getenv sees it). A value that starts with "/" is placed under a private folder made at start,
// so the folder checks run on real files without ever leaving that folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "Installer/IsolatedEnvironment.h"
#include "platform/Error.h"
#include "platform/Files.h"

namespace {

// Global because the std::atexit handler takes no arguments. Set once before the first input and
// without a trailing slash, so paths that start with "/" can be appended directly.
std::string privateRoot;

void removePrivateRoot() {
  zolta::removeTreeQuietly(privateRoot);
}

// chmod follows mkdir because the umask trims mkdir's mode: under umask 022 a folder asked for as
// 0777 would come out as 0755, and the shared case would be lost. The owner's number serves as
// user and group alike, and a chown the process may not make aborts the target at start.
void makeFolder(const std::string& relative, mode_t mode, uid_t owner = 0) {
  std::string path = privateRoot + relative;
  if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0 ||
      ::chown(path.c_str(), owner, owner) != 0) {
    std::abort();
  }
}

// Folders of every kind the check has to tell apart: private ones, open ones, another user's, a file, links.
void makePrivateTree() {
  char pattern[] = "/tmp/zolta-fuzz-env-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  privateRoot = pattern;
  // Runs on a normal exit only: std::abort skips exit handlers, so a broken property leaves the
  // tree in /tmp.
  std::atexit(removePrivateRoot);
  makeFolder("/profile", 0700, ::geteuid());
  makeFolder("/profile/data", 0700, ::geteuid());
  makeFolder("/profile/data/deeper", 0700, ::geteuid());
  makeFolder("/profile/open", 0755, ::geteuid());
  makeFolder("/profile/shared", 0777, ::geteuid());
  makeFolder("/profile/foreign", 0700, 65534);
  makeFolder("/elsewhere", 0700, ::geteuid());
  std::string file = privateRoot + "/profile/file";
  // One test covers both calls, since a failed creat returns -1 and closing -1 fails as well.
  if (::close(::creat(file.c_str(), 0700)) != 0) std::abort();
  // The first link stays inside the profile, the second leads out of it to /elsewhere, and the
  // third is another name for the profile itself.
  if (::symlink("data", (privateRoot + "/profile/link").c_str()) != 0 ||
      ::symlink((privateRoot + "/elsewhere").c_str(), (privateRoot + "/profile/outside").c_str()) != 0 ||
      ::symlink((privateRoot + "/profile").c_str(), (privateRoot + "/profile-link").c_str()) != 0) {
    std::abort();
  }
}

// The line "ZOLTA_REBUILD_DATA=/profile/data" becomes that name with the private root put before
// the value. Lines without "=" are skipped, and later "=" signs belong to the value.
std::map<std::string, std::string> environmentFrom(std::string_view text) {
  std::map<std::string, std::string> environment;
  for (const std::string& line : zolta::fuzz::splitOn(text, '\n')) {
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    if (value.starts_with('/')) value = privateRoot + value;
    environment.emplace(line.substr(0, equals), value);
  }
  return environment;
}

// The complete list of names a result may hold; a further variable handed on breaks the property
// until it is added here.
const std::set<std::string> handedOnNames = {"ZOLTA_REBUILD_SMOKE", "ZOLTA_REBUILD_SESSION_ONLY",
                                             "ZOLTA_REBUILD_TEST_PROFILE_ROOT", "ZOLTA_REBUILD_DATA",
                                             "ZOLTA_REBUILD_DEBUG_PORT"};

// Absent and empty look the same here, so checks that depend on presence use contains instead.
std::string valueIn(const std::map<std::string, std::string>& environment, const std::string& name) {
  auto found = environment.find(name);
  return found == environment.end() ? std::string() : found->second;
}

// An accepted setup hands on only its own variables, unchanged, with the data folder inside the root.
void checkAccepted(const std::map<std::string, std::string>& environment,
                   const std::map<std::string, std::string>& result) {
  for (const auto& [name, value] : result) {
    ZOLTA_FUZZ_CHECK(handedOnNames.contains(name));
    ZOLTA_FUZZ_CHECK(valueIn(environment, name) == value);
  }
  ZOLTA_FUZZ_CHECK(valueIn(result, "ZOLTA_REBUILD_SMOKE") == "1");
  ZOLTA_FUZZ_CHECK(valueIn(result, "ZOLTA_REBUILD_SESSION_ONLY") == "1");
  std::string root = valueIn(result, "ZOLTA_REBUILD_TEST_PROFILE_ROOT");
  std::string data = valueIn(result, "ZOLTA_REBUILD_DATA");
  // The slash after the root matters: with root R, "R/data" passes, while the sibling "R-other"
  // and R itself do not.
  ZOLTA_FUZZ_CHECK(root.starts_with(privateRoot + "/profile") && data.starts_with(root + "/"));
  // A port that was asked for must be handed on or the setup refused, never silently dropped.
  ZOLTA_FUZZ_CHECK(result.contains("ZOLTA_REBUILD_DEBUG_PORT") ==
                   environment.contains("ZOLTA_REBUILD_DEBUG_PORT"));
  if (auto port = result.find("ZOLTA_REBUILD_DEBUG_PORT"); port != result.end()) {
    // Digits are checked first because strtol would accept leading blanks, a sign or trailing
    // text. Empty text passes this line but reads as 0 and fails the range; a number too large for
    // long is clamped and fails it too.
    ZOLTA_FUZZ_CHECK(port->second.find_first_not_of("0123456789") == std::string::npos);
    long number = std::strtol(port->second.c_str(), nullptr, 10);
    ZOLTA_FUZZ_CHECK(number >= 1024 && number <= 65535);
  }
}

}  // namespace

// libFuzzer calls this once before any input, so all inputs share one tree.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makePrivateTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::map<std::string, std::string> environment = environmentFrom(zolta::fuzz::asText(data, size));
  try {
    auto result = zolta::isolatedUpdateEnvironment(environment);
    if (!result) {
      // No result means that no isolated setup was requested, which is allowed only if the smoke
      // variable is not exactly "1". Once requested, the setup is either accepted and checked or
      // refused with zolta::Error; any other exception escapes and counts as a crash.
      ZOLTA_FUZZ_CHECK(valueIn(environment, "ZOLTA_REBUILD_SMOKE") != "1");
      return 0;
    }
    checkAccepted(environment, *result);
  } catch (const zolta::Error&) {
  }
  return 0;
}
