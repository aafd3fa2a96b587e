#pragma once

#include <optional>
#include <string>

namespace zolta::sample {

// What the client does about its health on start, from $SAMPLE_CLIENT_HEALTH = "<version>=<behaviour>" when
// <version> is its bundle's (other versions, and no variable, confirm at once, as a real client does on every
// start). Behaviours: "confirm", "late" (confirms after a second), "never" (runs without confirming),
// "crash" (SIGSEGV at once), "exit" (exit status 0 at once, unconfirmed), "hang" (ignores SIGTERM, never
// confirms). The outcome of a confirmation goes to "<record>.confirmed" as "status=<zolta_handoff_status>".
std::string healthBehaviour(const std::string& bundle);

// What comes before the client shows itself running (its record): crashing, exiting, ignoring SIGTERM.
// Returns an exit status when the client is to end now.
std::optional<int> actOnHealthAtStart(const std::string& behaviour);

// Then, still before its record: confirming, at once or late, or not at all.
void confirmHealth(const std::string& behaviour, const std::optional<std::string>& record);

// A previous version relaunched after a failed probation writes what it was told to "<record>.rollback".
void recordRollbackCause(const std::optional<std::string>& record);

}  // namespace zolta::sample
