#include "Installer/Handoff.h"

#include "Installer/Installer.h"
#include "handoff/HandoffSequence.h"

namespace zolta {

void runHandoff(Installer& installer) {
  runHandoffSequence(
      *installer.updateRequest, [&installer](std::exception_ptr error) { installer.failed(error); },
      [&installer] { installer.mainQueue().post([&installer] { installer.authorizeHandoff(); }); });
}

}  // namespace zolta
