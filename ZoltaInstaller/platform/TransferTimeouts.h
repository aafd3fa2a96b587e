#pragma once

#include <chrono>

#include "BuildSettings.h"

namespace zolta {

// When a download gives up on a silent network, so that a dead route or a stalled server ends in a retry
// instead of a progress bar that never moves: the connection must be made within `connect()`, and a transfer
// that moves fewer than `lowSpeedBytesPerSecond()` for `lowSpeedTime()` on end is abandoned. These are the
// curl command line's --connect-timeout 15 --speed-limit 1 --speed-time 30.
//
// The product always uses these defaults. Only a test build can make other values, so that the tests of the
// time-outs end within seconds.
class TransferTimeouts {
 public:
  constexpr TransferTimeouts() = default;
#if ZOLTA_TEST_BUILD
  constexpr TransferTimeouts(std::chrono::seconds connect, long lowSpeedBytesPerSecond,
                             std::chrono::seconds lowSpeedTime)
      : connect_(connect), lowSpeedBytesPerSecond_(lowSpeedBytesPerSecond), lowSpeedTime_(lowSpeedTime) {}
#endif

  constexpr std::chrono::seconds connect() const {
    return connect_;
  }
  constexpr long lowSpeedBytesPerSecond() const {
    return lowSpeedBytesPerSecond_;
  }
  constexpr std::chrono::seconds lowSpeedTime() const {
    return lowSpeedTime_;
  }

 private:
  std::chrono::seconds connect_{15};
  long lowSpeedBytesPerSecond_ = 1;
  std::chrono::seconds lowSpeedTime_{30};
};

}  // namespace zolta
