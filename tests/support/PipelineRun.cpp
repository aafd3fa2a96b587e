#include "support/PipelineRun.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "install/SignatureCheck.h"
#include "platform/Error.h"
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
  job.payload = &payload;
  job.clientRunning = [] { return false; };
  job.update = [](const std::string&, double) {};
  job.installed = [] {};
  return job;
}

void installCopy(const PipelinePlace& place, const std::string& bundle) {
  fs::create_directories(place.applications());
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

std::string mountPrivateTmpfs(const std::string& folder, const std::string& size) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  const std::string options = "size=" + size;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("tmpfs: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace zolta::test
