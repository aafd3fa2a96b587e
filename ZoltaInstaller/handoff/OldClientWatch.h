#pragma once

#include <functional>

#include "handoff/UpdateRequest.h"

namespace zolta {

// True while the process named by the request is still the client executable inside the target bundle,
// false once it has exited; an installer failure whenever that cannot be established.
bool parentStillRunning(const UpdateRequest& request);

using RunningCheck = std::function<bool(const UpdateRequest&)>;
using Clock = std::function<double()>;  // seconds
using Pause = std::function<void(double seconds)>;

double systemUptime();
void sleepSeconds(double seconds);

// Returns once the old client has gone; throws on time-out or when `running` throws. The running check always
// comes before the deadline check, so a client found gone is never reported as timed out.
void waitForParent(const UpdateRequest& request, double timeout = 120,
                   const RunningCheck& running = parentStillRunning, const Clock& clock = systemUptime,
                   const Pause& pause = sleepSeconds);

}  // namespace zolta
