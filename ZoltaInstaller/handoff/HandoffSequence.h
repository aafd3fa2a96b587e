#pragma once

#include <exception>
#include <functional>

#include "handoff/OldClientWatch.h"
#include "handoff/UpdateRequest.h"

namespace zolta {

// How the sequence waits for the old client; tests give their own clock and pause.
struct ParentWait {
  double timeout = 120;
  Clock clock = systemUptime;
  Pause pause = sleepSeconds;
  RunningCheck running = parentStillRunning;
};

// The hand-off, run once per launch on a background thread: check and pin the permit, make sure the old
// client still runs, answer with the ready file, wait for the client to quit while re-checking the permit,
// consume the permit, then `handOver` (which the controller runs on its main thread). Any failure goes to
// `failed` and ends the sequence; the permit and ready file then stay where they are.
void runHandoffSequence(const UpdateRequest& request, const std::function<void(std::exception_ptr)>& failed,
                        const std::function<void()>& handOver, const ParentWait& wait = {});

}  // namespace zolta
