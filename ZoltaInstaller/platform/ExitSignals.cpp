#include "platform/ExitSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/Log.h"

namespace zolta {

namespace {

std::atomic<int> logFolderFd{-1};

class Text {
 public:
  explicit Text(char* buffer) : buffer_(buffer) {}
  void add(const char* text) noexcept {
    while (*text != '\0' && size_ < exitLineSize - 1) buffer_[size_++] = *text++;
  }
  // `number` in decimal, left-padded with zeros to `width` digits.
  void add(long long number, int width = 1) noexcept {
    char digits[24];
    int count = 0;
    unsigned long long value = number < 0 ? 0 : static_cast<unsigned long long>(number);
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && count < 24);
    while (count < width && count < 24) digits[count++] = '0';
    while (count > 0 && size_ < exitLineSize - 1) buffer_[size_++] = digits[--count];
  }
  std::size_t size() const noexcept { return size_; }

 private:
  char* buffer_;
  std::size_t size_ = 0;
};

// The civil date of a day count since 1970-01-01 (the proleptic Gregorian calendar), without gmtime_r, which
// is not safe in a signal handler.
void civilDate(long long days, long long& year, int& month, int& day) noexcept {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long shifted = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

const char* signalName(int signal) noexcept {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

void onExitSignal(int signal) {
  const int savedErrno = errno;
  const int folder = logFolderFd.load();
  if (folder >= 0) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char line[exitLineSize];
    std::size_t size =
        formatExitLine(line, now.tv_sec, static_cast<int>(now.tv_nsec / 1000000), ::getpid(), signal);
    int file = ::openat(folder, LogFile::fileName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat status {};
    if (file >= 0) {
      // Only into the user's own plain file, as the log itself writes.
      if (::fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
          status.st_nlink == 1) {
        ssize_t ignored = ::write(file, line, size);
        (void)ignored;
      }
      ::close(file);
    }
  }
  // The signal's own end: blocked while this handler runs, the signal raised again is delivered on return.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  errno = savedErrno;
}

}  // namespace

std::size_t formatExitLine(char* buffer, long long seconds, int milliseconds, long long pid,
                           int signal) noexcept {
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  long long year = 0;
  int month = 0, day = 0;
  civilDate(days, year, month, day);
  Text text(buffer);
  text.add(year, 4);
  text.add("-");
  text.add(month, 2);
  text.add("-");
  text.add(day, 2);
  text.add("T");
  text.add(rest / 3600, 2);
  text.add(":");
  text.add(rest / 60 % 60, 2);
  text.add(":");
  text.add(rest % 60, 2);
  text.add(".");
  text.add(milliseconds, 3);
  text.add("Z ");
  text.add(pid);
  text.add(" exit: signal ");
  text.add(signal);
  text.add(" (");
  text.add(signalName(signal));
  text.add(")");
  std::size_t size = text.size();
  buffer[size++] = '\n';
  return size;
}

void logExitSignals(const std::string& logFolder) {
  int folder = ::open(logFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder >= 0) {
    int previous = logFolderFd.exchange(folder);
    if (previous >= 0) ::close(previous);
  }
  struct sigaction action {};
  action.sa_handler = onExitSignal;
  ::sigemptyset(&action.sa_mask);
  // All three are held off while one of them writes, so that two signals never write two lines.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&action.sa_mask, signal);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal the installer was started to ignore (nohup) stays ignored.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace zolta
