/*
 * Binds the hand-off sequence to the controller by reference, so the installer must outlive the
 * sequence. `updateRequest` must be set, as both the log line and the sequence dereference it.
 */
#include "Installer/Handoff.h"

#include "Installer/Installer.h"
#include "handoff/HandoffSequence.h"
#include "platform/Log.h"

namespace zolta {

void runHandoff(Installer& installer) {
  logLine("hand-off: permit " + installer.updateRequest->permit + ", client pid " +
          std::to_string(installer.updateRequest->parentPID));
  runHandoffSequence(
      *installer.updateRequest, [&installer](std::exception_ptr error) { installer.failed(error); },
      [&installer] { installer.mainQueue().post([&installer] { installer.authorizeHandoff(); }); });
}

}  // namespace zolta
