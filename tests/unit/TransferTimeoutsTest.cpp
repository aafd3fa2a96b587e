#include <gtest/gtest.h>

#include <chrono>

#include "payload/ResumableDownload.h"
#include "platform/TransferTimeouts.h"

namespace zolta {
namespace {

using namespace std::chrono_literals;

// The product's values, as the curl command line's --connect-timeout 15 --speed-limit 1 --speed-time 30:
// both where they are made and where a download takes them from when nothing else is given.
TEST(TransferTimeouts, DefaultsAreTheProductValues) {
  struct Case {
    const char* where;
    TransferTimeouts timeouts;
  };
  for (const Case& c : {Case{"TransferTimeouts", TransferTimeouts{}},
                        Case{"ResumableDownload::Timing", ResumableDownload::Timing{}.timeouts}}) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(c.timeouts.connect(), 15s);
    EXPECT_EQ(c.timeouts.lowSpeedBytesPerSecond(), 1);
    EXPECT_EQ(c.timeouts.lowSpeedTime(), 30s);
  }
}

TEST(TransferTimeouts, ATestBuildKeepsTheValuesItIsGiven) {
  constexpr TransferTimeouts shortened(1s, 100, 2s);
  EXPECT_EQ(shortened.connect(), 1s);
  EXPECT_EQ(shortened.lowSpeedBytesPerSecond(), 100);
  EXPECT_EQ(shortened.lowSpeedTime(), 2s);
}

}  // namespace
}  // namespace zolta
