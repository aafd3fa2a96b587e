#include "platform/Log.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Error.h"

namespace zolta {

namespace {

// Keeps one line far below the bound, so the bound holds for the file as a whole.
constexpr std::size_t longestMessage = 4000;

std::string timestamp() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc {};
  ::gmtime_r(&now.tv_sec, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
  return text;
}

// One entry is one line: control characters (line breaks included) become spaces, and an overlong message
// is cut at a character boundary.
std::string formatLine(std::string_view message) {
  if (message.size() > longestMessage) {
    std::size_t cut = longestMessage;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    message = message.substr(0, cut);
  }
  std::string line = timestamp() + " " + std::to_string(::getpid()) + " ";
  for (char c : message) {
    auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7F ? ' ' : c;
  }
  line += '\n';
  return line;
}

void createFolders(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    ::mkdir(folder.substr(0, slash).c_str(), 0700);
  }
  ::mkdir(folder.c_str(), 0700);
}

// The user's own folder, or the user's own file with no other link (a second name could be any file of the
// user's, which the log must not grow). Group or other bits, which only the user could have given, are taken
// away through the descriptor, so the log is private as promised; where that fails, it is not used.
bool ownedPrivate(int fd, bool directory) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) return false;
  if (directory ? !S_ISDIR(status.st_mode) : (!S_ISREG(status.st_mode) || status.st_nlink != 1)) return false;
  return (status.st_mode & 077) == 0 || ::fchmod(fd, status.st_mode & 0700) == 0;
}

void writeAll(int fd, const std::string& text) noexcept {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

LogFile::LogFile(UniqueFd folder, UniqueFd file, std::int64_t bound)
    : folder_(std::move(folder)), file_(std::move(file)), bound_(bound) {}

std::unique_ptr<LogFile> LogFile::open(const std::string& folder, std::int64_t bound) {
  if (folder.empty() || folder[0] != '/') return nullptr;
  createFolders(folder);
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folderFd || !ownedPrivate(folderFd.get(), true)) return nullptr;
  std::unique_ptr<LogFile> log(new LogFile(std::move(folderFd), UniqueFd(), bound));
  if (!log->reopen()) return nullptr;
  return log;
}

bool LogFile::reopen() noexcept {
  // Non-blocking, so that a FIFO put in its place cannot hang the installer; it is refused just after.
  UniqueFd file(::openat(folder_.get(), fileName,
                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!file || !ownedPrivate(file.get(), false)) {
    file_.reset();
    return false;
  }
  file_ = std::move(file);
  return true;
}

bool LogFile::stillAtItsName() const noexcept {
  struct stat mine {
  }, named{};
  return ::fstat(file_.get(), &mine) == 0 &&
         ::fstatat(folder_.get(), fileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

void LogFile::rotate() noexcept {
  // Installers running side by side share the file: the lock lets only one of them move it, and the others
  // find a new file at the name and follow.
  ::flock(file_.get(), LOCK_EX);
  struct stat status {};
  if (stillAtItsName() && ::fstat(file_.get(), &status) == 0 && status.st_size > 0) {
    ::renameat(folder_.get(), fileName, folder_.get(), olderFileName);
  }
  ::flock(file_.get(), LOCK_UN);
  reopen();
}

void LogFile::write(std::string_view message) noexcept {
  try {
    std::string line = formatLine(message);
    std::lock_guard lock(mutex_);
    if (!file_) return;
    if (!stillAtItsName() && !reopen()) return;
    struct stat status {};
    if (::fstat(file_.get(), &status) != 0) return;
    if (status.st_size > 0 && status.st_size + static_cast<std::int64_t>(line.size()) > bound_) {
      rotate();
      if (!file_) return;
    }
    writeAll(file_.get(), line);
  } catch (...) {
    // Out of memory while formatting: the line is lost, the install goes on.
  }
}

namespace {

struct ProcessLog {
  std::mutex mutex;
  std::shared_ptr<LogFile> file;
};

// Never destroyed: background threads may still log while the process exits.
ProcessLog& processLog() {
  static auto* log = new ProcessLog;
  return *log;
}

}  // namespace

void openLog(const std::string& folder) {
  std::shared_ptr<LogFile> file = LogFile::open(folder);
  std::lock_guard lock(processLog().mutex);
  processLog().file = std::move(file);
}

void logLine(std::string_view message) noexcept {
  std::shared_ptr<LogFile> file;
  {
    std::lock_guard lock(processLog().mutex);
    file = processLog().file;
  }
  if (file) file->write(message);
}

void logFailure(std::string_view what, std::exception_ptr error) noexcept {
  if (!error) return;
  try {
    logLine(std::string(what) + " failed: " + explain(error));
  } catch (...) {
  }
}

}  // namespace zolta
