/*
 * Drives watchProbation without real processes or waiting. ScriptedClient supplies the clock,
 * pauses, confirmation and signals as callbacks, and its time moves only inside them, so each run
 * is exact and immediate. The tests compare how the watch ended, the cause it reports and the
 * signals it sent, in order.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <vector>

#include "handoff/ProbationWatch.h"

namespace zolta {
namespace {

// A client on a clock that moves only when the watch waits. It confirms, ends, or reacts to signals at the
// times its case gives.
struct ScriptedClient {
  // Times are seconds on the client's own clock, which starts at 0; an empty one means that the
  // event does not happen.
  std::optional<double> confirmsAt;
  std::optional<double> endsAt;
  bool endsOnTerm = true;
  double now = 0;
  std::vector<int> signals;
  bool ended = false;

  // An end is noticed only as time moves, so a step that passes endsAt marks the client ended at
  // the end of that step.
  void advance(double seconds) {
    now += seconds;
    if (endsAt && now >= *endsAt) ended = true;
  }
  // The callbacks hold a pointer to this client, so it must outlive the returned watch and must
  // not be copied or moved in its place while the watch runs.
  ProbationWatch watch() {
    ProbationWatch watch;
    watch.seconds = 10;
    watch.grace = 3;
    watch.tick = 0.5;
    watch.clock = [this] { return now; };
    watch.pause = [this](double seconds) { advance(seconds); };
    watch.awaitConfirmation = [this](double seconds) {
      // A confirmation due within the wait moves the clock just to that moment, not to the end of
      // the wait. A client that has ended can no longer confirm, so with an end at 1 the
      // confirmation planned for 5 does not come.
      if (!ended && confirmsAt && now + seconds >= *confirmsAt) {
        now = std::max(now, *confirmsAt);
        return true;
      }
      advance(seconds);
      return false;
    };
    watch.clientEnded = [this] { return ended; };
    watch.endCause = [] { return std::string("exit status 3"); };
    watch.signal = [this](int signal) {
      signals.push_back(signal);
      // SIGKILL ends the client in any case; SIGTERM does so only when endsOnTerm is set, and is
      // otherwise just recorded.
      if (signal == SIGKILL || endsOnTerm) ended = true;
    };
    return watch;
  }
};

ScriptedClient scripted(std::optional<double> confirmsAt, std::optional<double> endsAt = std::nullopt,
                        bool endsOnTerm = true) {
  ScriptedClient client;
  client.confirmsAt = confirmsAt;
  client.endsAt = endsAt;
  client.endsOnTerm = endsOnTerm;
  return client;
}

struct WatchCase {
  const char* name;
  ScriptedClient client;
  ProbationEnd end;
  const char* cause;
  std::vector<int> signals;
};

TEST(ProbationWatch, DecidesByTheFirstOfConfirmationEndAndDeadline) {
  const WatchCase cases[] = {
      {"confirms at once", scripted(0), ProbationEnd::confirmed, "confirmed", {}},
      {"confirms late but in time", scripted(9.9), ProbationEnd::confirmed, "confirmed", {}},
      {"confirms, then exits", scripted(2, 2.2), ProbationEnd::confirmed, "confirmed", {}},
      {"exits before confirming", scripted(5, 1), ProbationEnd::ended, "exit status 3", {}},
      {"confirms too late",
       scripted(10.5),
       ProbationEnd::timedOut,
       "no confirmation within 10 s, stopped by SIGTERM",
       {SIGTERM}},
      {"never confirms, stops on SIGTERM",
       scripted(std::nullopt),
       ProbationEnd::timedOut,
       "no confirmation within 10 s, stopped by SIGTERM",
       {SIGTERM}},
      {"hangs through SIGTERM",
       scripted(std::nullopt, std::nullopt, false),
       ProbationEnd::timedOut,
       "no confirmation within 10 s, killed by SIGKILL after 3 s",
       {SIGTERM, SIGKILL}},
  };
  for (const WatchCase& c : cases) {
    // A copy, because the run changes the client's clock, signals and state while the case is
    // const.
    ScriptedClient client = c.client;
    ProbationVerdict verdict = watchProbation(client.watch());
    EXPECT_EQ(verdict.end, c.end) << c.name;
    EXPECT_EQ(verdict.cause, c.cause) << c.name;
    EXPECT_EQ(client.signals, c.signals) << c.name;
    // Nothing is waited for beyond the probation and, for a stopped client, its grace.
    EXPECT_LE(client.now, 10 + 2 * 3 + 0.5) << c.name;
  }
}

// A client that ends during the grace is not killed, and one that outlives the grace is: the grace is
// measured on the watch's clock.
TEST(ProbationWatch, KillsOnlyAfterTheGrace) {
  // The deadline is 10 and the grace 3, so the kill is due at 13. Ending at 12 avoids it although
  // SIGTERM itself was ignored; the second client would end at 13.5 and is killed first.
  ScriptedClient slowToStop = scripted(std::nullopt, 12, false);
  EXPECT_EQ(watchProbation(slowToStop.watch()).cause, "no confirmation within 10 s, stopped by SIGTERM");
  EXPECT_EQ(slowToStop.signals, std::vector<int>{SIGTERM});
  ScriptedClient tooSlow = scripted(std::nullopt, 13.5, false);
  watchProbation(tooSlow.watch());
  EXPECT_EQ(tooSlow.signals, (std::vector<int>{SIGTERM, SIGKILL}));
}

}  // namespace
}  // namespace zolta
