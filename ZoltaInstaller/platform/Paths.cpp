/*
 * Works out the user's folders from the environment and the passwd entry, and the resource folder
 * from the running executable. An absolute variable wins; otherwise the folder is placed below
 * homeFolder, which throws when it finds no absolute path.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/Error.h"
#include "platform/Files.h"

namespace zolta {

namespace {

// Unset, empty and relative values all give an empty string, which callers take as not set.
std::string absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr && value[0] == '/') return value;
  return {};
}

}  // namespace

std::string homeFolder() {
  if (auto home = absoluteVariable("HOME"); !home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit. The strings of entry lie in this buffer, so it
  // must live until pw_dir is copied out.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  throw failure("无法确定用户主目录。");
}

std::string cachesFolder() {
  if (auto cache = absoluteVariable("XDG_CACHE_HOME"); !cache.empty()) return cache;
  return joinPath(homeFolder(), ".cache");
}

std::string stateFolder() {
  if (auto state = absoluteVariable("XDG_STATE_HOME"); !state.empty()) return state;
  return joinPath(homeFolder(), ".local/state");
}

std::string dataFolder() {
  if (auto data = absoluteVariable("XDG_DATA_HOME"); !data.empty()) return data;
  return joinPath(homeFolder(), ".local/share");
}

std::optional<std::string> resourcesFolder() {
  auto executable = resolvedPath("/proc/self/exe");
  if (!executable) return std::nullopt;
  // For /opt/x/bin/app this gives /opt/x/share/zolta-installer.
  return joinPath(parentPath(parentPath(*executable)), "share/zolta-installer");
}

}  // namespace zolta
