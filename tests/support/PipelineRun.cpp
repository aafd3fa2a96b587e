/*
 * Helpers for tests that run the install pipeline on a real folder: they build the job, put an
 * earlier copy in place, turn the result into text and look for what was left in the folder. The
 * last part gives a forked child a small private file system. For an ordinary user that takes a
 * fixed order: user namespace, id maps, mount namespace, mount, and only then the loss of
 * capabilities.
 */
#include "support/PipelineRun.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "install/SignatureCheck.h"
#include "platform/Error.h"
#include "platform/UniqueFd.h"
#include "support/TestSupport.h"

namespace zolta::test {

namespace fs = std::filesystem;

InstallJob pipelineJob(const PipelinePlace& place, const Payload& payload, PackageKind kind,
                       const std::string& package) {
  InstallJob job;
  job.package = package;
  job.kind = kind;
  job.destination = place.destination();
  job.cache = place.cache();
  // The job keeps only the address, so the payload must outlive it.
  job.payload = &payload;
  job.clientRunning = [] { return false; };
  job.update = [](const std::string&, double) {};
  job.installed = [](const CheckedTree&) {};
  return job;
}

void installCopy(const PipelinePlace& place, const std::string& bundle) {
  fs::create_directories(place.applications());
  // Links are copied as links, so the bundle keeps its layout. No overwrite option is given, so a
  // file already at the destination makes the copy throw.
  fs::copy(bundle, place.destination(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

std::string outcomeOf(const std::function<void()>& body) {
  try {
    body();
    return "installed";
  } catch (...) {
    return describe(std::current_exception());
  }
}

std::string verifiedVersion(const std::string& bundle) {
  if (!exists(bundle)) return {};
  try {
    // Throws when the signature does not hold, so the version is read only from a bundle that
    // passed.
    verifyApplication(bundle);
    return readFileText(bundle + "/Contents/Resources/version.txt");
  } catch (const std::exception&) {
    return {};
  }
}

namespace {

std::vector<std::string> itemsStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ignored;
  // With the error code, a folder that is missing or unreadable gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

}  // namespace

std::vector<std::string> backupsIn(const std::string& folder) {
  return itemsStartingWith(folder, ".ZoltaNext-before-");
}

bool hasStagedCopy(const std::string& folder) {
  return !itemsStartingWith(folder, ".ZoltaNext-install-").empty();
}

namespace {

bool writeProcFile(const char* path, const std::string& text) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  // The text goes out in a single write, because the kernel accepts an id map only once and as a
  // whole.
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// An ordinary user gets a mount namespace through a user namespace of its own, in which it keeps its own
// uid and gid. The namespace's capabilities are dropped once the mount is made, so that the test's subject
// meets the permission checks of an ordinary user again.
std::string enterUserNamespace() {
  // Both ids are read before unshare: until the maps are written, the new namespace would report
  // the overflow ids instead.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return std::string("user namespace: ") + std::strerror(errno);
  // Without privileges in the parent namespace, gid_map can be written only after setgroups is
  // denied. Each map covers one id: user 1000 writes "1000 1000 1".
  if (!writeProcFile("/proc/self/setgroups", "deny") ||
      !writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return std::string("user namespace maps: ") + std::strerror(errno);
  }
  return {};
}

std::string dropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // All sets stay zero, which clears the effective, permitted and inheritable capabilities of the
  // calling thread.
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return std::string("capset: ") + std::strerror(errno);
  return {};
}

}  // namespace

std::string mountPrivateTmpfs(const std::string& folder, const std::string& size) {
  // Decided before any namespace change, because the last line needs to know how the process
  // started.
  const bool root = ::geteuid() == 0;
  if (!root) {
    if (std::string failed = enterUserNamespace(); !failed.empty()) return failed;
  }
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Makes every mount private, so that the tmpfs below does not spread to the namespace the child
  // came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  const std::string options = "size=" + size;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("tmpfs: ") + std::strerror(errno);
  }
  return root ? std::string() : dropCapabilities();
}

}  // namespace zolta::test
