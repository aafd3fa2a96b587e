#pragma once

// The client's half of the update hand-off: the reference implementation of what a client does to hand an
// update over to the installer.
//
//   1. createPermit(): a private folder (0700) holding the permit file (0600, exactly the 36-byte lower-case
//      token, no line end), both created without following links and never over an existing file;
//   2. optionally placePreparedPayload(): the prepared package copied beside the permit;
//   3. startInstaller(): the installer started in its own session with the hand-off options;
//   4. waitForReady(): the installer's answer, "<permit>.ready" holding the token;
//   5. then the client saves its work and quits; the installer consumes both files once it has gone.
//   To withdraw at any time, withdraw() deletes the permit; the installer's next check then stops the update.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zolta::client {

struct HandoffPermit {
  std::string folder;  // canonical path of the private folder
  std::string permit;  // folder + "/permit"
  std::string token;   // lower-case canonical UUID
  std::string readyFile() const { return permit + ".ready"; }
};

// Makes a new private permit folder below `parentFolder` and writes the permit into it.
HandoffPermit createPermit(const std::string& parentFolder);

// Copies `package` beside the permit as `name` (which must end in ".zip" or ".dmg"); returns its path.
std::string placePreparedPayload(const HandoffPermit& permit, const std::string& package,
                                 const std::string& name);

// The installer's command line for this hand-off.
std::vector<std::string> installerArguments(const HandoffPermit& permit, const std::string& target,
                                            pid_t clientPid,
                                            const std::optional<std::string>& preparedPayload = std::nullopt);

// Starts the installer detached from the client (own session, standard streams on /dev/null); returns its
// pid.
pid_t startInstaller(const std::string& installer, const std::vector<std::string>& arguments);

// Waits until the ready file holds exactly the token; false when `timeout` passes first.
bool waitForReady(const HandoffPermit& permit, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// Withdraws the hand-off: the installer's next permit check fails and it stops.
void withdraw(const HandoffPermit& permit);

// Removes what is left of the permit folder once the hand-off is over.
void removePermitFolder(const HandoffPermit& permit);

}  // namespace zolta::client
