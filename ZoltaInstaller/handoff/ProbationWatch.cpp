/*
 * Polls a relaunched client through the callbacks of ProbationWatch and turns what it sees into
 * one verdict. Each round asks for the confirmation before it looks at the client's end, so a
 * client that confirmed and then exited still counts as confirmed. When the time runs out,
 * SIGTERM, a grace and SIGKILL follow in that order.
 */
#include "handoff/ProbationWatch.h"

#include <signal.h>

#include <algorithm>

namespace zolta {

namespace {

// Written so that a NaN on either side counts as the deadline reached.
bool before(double now, double deadline) {
  return now < deadline;
}

bool endedWithin(const ProbationWatch& watch, double seconds) {
  const double deadline = watch.clock() + seconds;
  for (;;) {
    if (watch.clientEnded()) return true;
    if (!before(watch.clock(), deadline)) return false;
    watch.pause(watch.tick);
  }
}

}  // namespace

ProbationVerdict watchProbation(const ProbationWatch& watch) {
  const double deadline = watch.clock() + watch.seconds;
  for (;;) {
    double left = deadline - watch.clock();
    if (!before(0, left)) break;
    if (watch.awaitConfirmation(std::min(left, watch.tick))) return {ProbationEnd::confirmed, "confirmed"};
    if (watch.clientEnded()) return {ProbationEnd::ended, watch.endCause()};
  }
  const std::string timedOut =
      "no confirmation within " + std::to_string(static_cast<int>(watch.seconds)) + " s";
  watch.signal(SIGTERM);
  if (endedWithin(watch, watch.grace)) return {ProbationEnd::timedOut, timedOut + ", stopped by SIGTERM"};
  watch.signal(SIGKILL);
  // The result is dropped because the verdict is the same whether or not the client is gone by
  // then.
  endedWithin(watch, watch.grace);
  return {ProbationEnd::timedOut,
          timedOut + ", killed by SIGKILL after " + std::to_string(static_cast<int>(watch.grace)) + " s"};
}

}  // namespace zolta
