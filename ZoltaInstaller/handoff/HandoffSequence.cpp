#include "handoff/HandoffSequence.h"

#include "handoff/UpdatePermit.h"
#include "platform/Error.h"
#include "platform/Log.h"

namespace zolta {

void runHandoffSequence(const UpdateRequest& request, const std::function<void(std::exception_ptr)>& failed,
                        const std::function<void()>& handOver, const ParentWait& wait) {
  try {
    TargetIdentity permit = checkUpdatePermit(request, std::nullopt);
    // The old client must still be there when it is answered; otherwise nobody asked for this update.
    if (!wait.running(request)) throw failure("旧客户端已退出，请从客户端重新发起更新。");
    publishUpdateReady(request, permit);
    logLine("hand-off: permit checked, ready answered; waiting for the client to quit");
    // Every probe re-checks the pinned permit first, so a withdrawal stops the wait within one tick.
    waitForParent(
        request, wait.timeout,
        [&](const UpdateRequest& r) {
          checkUpdatePermit(r, permit);
          return wait.running(r);
        },
        wait.clock, wait.pause);
    consumeUpdatePermit(request, permit);
    logLine("hand-off: the client quit; permit consumed");
  } catch (...) {
    failed(std::current_exception());
    return;
  }
  handOver();
}

}  // namespace zolta
