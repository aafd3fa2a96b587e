#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "platform/Files.h"

namespace zolta::fuzz {

// A folder of the run's own under /tmp, made at start and removed with everything in it when the process
// exits, for targets whose input must be a file.
inline std::string makePrivateFolder(const char* target) {
  static std::string folder;
  std::string pattern = "/tmp/zolta-fuzz-" + std::string(target) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  folder = pattern;
  std::atexit([] { removeTreeQuietly(folder); });
  return folder;
}

// Writes an input whole to `path`, replacing what was there.
inline void writeInputFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ZOLTA_FUZZ_CHECK(fd >= 0);
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    ZOLTA_FUZZ_CHECK(written > 0);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

}  // namespace zolta::fuzz
