// The line a terminating signal leaves in the log is formatted inside the signal handler, without the C
// library's time and print functions: it must read exactly as the log's own lines do.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <string>

#include "platform/ExitSignals.h"

namespace zolta {
namespace {

std::string expectedLine(long long seconds, int milliseconds, long long pid, const char* message) {
  time_t when = static_cast<time_t>(seconds);
  struct tm utc {};
  ::gmtime_r(&when, &utc);
  char text[160];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ %lld %s\n", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds, pid, message);
  return text;
}

TEST(ExitLine, ReadsAsTheLogsOwnLines) {
  struct Case {
    long long seconds;
    int milliseconds;
    long long pid;
    int signal;
    const char* message;
  };
  const Case cases[] = {
      {0, 0, 1, SIGTERM, "exit: signal 15 (SIGTERM)"},              // the epoch
      {951782400, 7, 4194304, SIGINT, "exit: signal 2 (SIGINT)"},   // 2000-02-29, a leap day
      {1798125012, 999, 31337, SIGHUP, "exit: signal 1 (SIGHUP)"},  // 2026-12-24
      {4102444799, 500, 2, SIGTERM, "exit: signal 15 (SIGTERM)"},   // 2099-12-31 23:59:59
      {4107542400, 1, 77, SIGTERM,
       "exit: signal 15 (SIGTERM)"},  // 2100-03-01, after a century's non-leap February
      {1709164800 + 86399, 42, 1000, SIGQUIT, "exit: signal 3 (signal)"},  // 2024-02-29 23:59:59
  };
  for (const Case& c : cases) {
    char buffer[exitLineSize];
    std::size_t size = formatExitLine(buffer, c.seconds, c.milliseconds, c.pid, c.signal);
    EXPECT_EQ(std::string(buffer, size), expectedLine(c.seconds, c.milliseconds, c.pid, c.message))
        << c.seconds;
  }
}

}  // namespace
}  // namespace zolta
