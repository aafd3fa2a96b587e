#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace zolta {

// A bounded log for support: `<folder>/installer.log`, moved to `installer.log.1` (replacing the older one)
// before a line would take it past `bound` bytes, so the two files together stay below twice the bound.
// The folder is the user's own (0700) and the file too (0600, with no other link); both are opened without
// following links, and group or other bits found on them are removed.
// Lines are "<UTC time> <pid> <message>", one per call; writing is thread-safe. Nothing here can fail an
// install: a log that cannot be opened or written is skipped.
class LogFile {
 public:
  static constexpr std::int64_t defaultBound = 1 << 20;
  static constexpr const char* fileName = "installer.log";
  static constexpr const char* olderFileName = "installer.log.1";

  // Creates the folder (and its missing parents, 0700) and opens the log; nothing when that is not possible
  // or when the folder or file is not a plain one of this user, or the file has a second link.
  static std::unique_ptr<LogFile> open(const std::string& folder, std::int64_t bound = defaultBound);

  void write(std::string_view message) noexcept;

 private:
  LogFile(UniqueFd folder, UniqueFd file, std::int64_t bound);
  bool reopen() noexcept;
  bool stillAtItsName() const noexcept;
  void rotate() noexcept;

  std::mutex mutex_;
  UniqueFd folder_;
  UniqueFd file_;
  std::int64_t bound_;
};

// The process-wide log, opened once by the entry point. Before that, and when it could not be opened, lines
// go nowhere, so library code and tests may log freely.
void openLog(const std::string& folder);
void logLine(std::string_view message) noexcept;
// "<what> failed: <the error's description>" with its domain and code when it is one of ours, and its cause.
void logFailure(std::string_view what, std::exception_ptr error) noexcept;

}  // namespace zolta
