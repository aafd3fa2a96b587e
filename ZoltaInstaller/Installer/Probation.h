#pragma once

#include <memory>
#include <string>

#include "handoff/OldClientWatch.h"
#include "handoff/ProbationRecord.h"
#include "platform/ConfirmationListener.h"
#include "platform/Workspace.h"

namespace zolta {

// The installer's own exit statuses, beyond 0 (updated) and the refusals at start (1, 2).
inline constexpr int rolledBackStatus = 20;      // the new version failed its probation; the previous is back
inline constexpr int releaseRefusedStatus = 21;  // this release failed its probation here before

// How the probation's waits pass; a test sets a clock and a pause of its own. Without a pause, the waits are
// spent on the confirmation socket, which ends them as soon as a confirmation arrives.
struct ProbationTiming {
  Clock clock = systemUptime;
  Pause pause;
  double tick = 0.05;
  double grace = 5;
};

// A probation under way: declared by the new bundle, listened for before the new version is opened.
struct Probation {
  int seconds = 0;
  std::shared_ptr<ConfirmationListener> listener;
  ProbationRecord record;
};

// The verdict's cause for a client on probation that ended by itself: how, when that can be told.
std::string endedBeforeConfirming(const RunningApplication& running);

}  // namespace zolta
