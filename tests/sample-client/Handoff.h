#pragma once

#include <optional>
#include <string>

namespace zolta::sample {

// How the sample client hands an update over to the installer (the client's half of the protocol).
struct HandoffOptions {
  std::string installer;                // the installer's executable
  std::optional<std::string> prepared;  // a package to place beside the permit and hand over
  std::string permitParent = "/tmp";    // where the private permit folder is made
  bool withdrawAfterReady = false;      // delete the permit once answered instead of quitting
  bool quitBeforeProbe = false;         // quit right after starting the installer, before it answers
  int saveSeconds = 0;                  // how long saving the user's work takes before the client quits
  std::string target;                   // the bundle handed over instead of the client's own (a wrong one)
};

// Runs the hand-off for the client of `bundle`. Writes "<record>.handoff" (the permit folder and the
// installer's pid) when a record path is given. Returns the client's exit status: 0 once it may quit, 3 when
// the installer did not answer in time, 4 when it ended without answering ("<record>.ended" then holds its
// status).
int handOffUpdate(const HandoffOptions& options, const std::string& bundle,
                  const std::optional<std::string>& record);

}  // namespace zolta::sample
