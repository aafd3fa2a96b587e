#include "platform/Process.h"

#include <unistd.h>

#include <array>

namespace zolta {

std::optional<std::string> executablePath(pid_t pid) {
  std::array<char, 4096> buffer{};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // A full buffer may be a truncated path: no path rather than a wrong one.
  if (length < 1 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace zolta
