#pragma once

#include <functional>
#include <string>

#include "handoff/OldClientWatch.h"

namespace zolta {

enum class ProbationEnd { confirmed, ended, timedOut };

struct ProbationVerdict {
  ProbationEnd end = ProbationEnd::timedOut;
  std::string cause;  // for the log: how the client ended, or how it was stopped
};

// The relaunched client on probation, as the watch sees it. Every wait goes through `awaitConfirmation` or
// `pause`, and every time through `clock`, so that a test never waits through a probation or its grace.
struct ProbationWatch {
  double seconds = 0;  // the probation the new bundle declared
  double grace = 5;    // between SIGTERM and SIGKILL, and for a killed client to be gone
  double tick = 0.05;  // the longest single wait
  // Waits at most the given seconds for the client's confirmation; true once it came.
  std::function<bool(double seconds)> awaitConfirmation;
  std::function<bool()> clientEnded;
  // How the client ended (exit status or signal), once it has.
  std::function<std::string()> endCause;
  std::function<void(int signal)> signal;
  Clock clock = systemUptime;
  Pause pause = sleepSeconds;
};

// Waits for the confirmation until the client ends or the probation runs out; a client that outlives its
// probation is stopped (SIGTERM, the grace, SIGKILL). A confirmation counts only before the deadline, and
// before a verdict on the client's end.
ProbationVerdict watchProbation(const ProbationWatch& watch);

}  // namespace zolta
