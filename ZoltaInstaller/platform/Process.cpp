#include "platform/Process.h"

#include <unistd.h>

#include <array>

#include "platform/Files.h"

namespace zolta {

std::optional<std::string> executablePath(pid_t pid) {
  std::array<char, 4096> buffer{};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // A full buffer may be a truncated path: no path rather than a wrong one.
  if (length < 1 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<std::string> processStatFields(pid_t pid) {
  std::string stat;
  try {
    stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return std::nullopt;
  }
  auto end = stat.rfind(')');
  if (end == std::string::npos || end + 2 > stat.size()) return std::nullopt;
  return stat.substr(end + 2);
}

bool processHasExited(pid_t pid) {
  auto fields = processStatFields(pid);
  return fields && !fields->empty() && ((*fields)[0] == 'Z' || (*fields)[0] == 'X');
}

}  // namespace zolta
