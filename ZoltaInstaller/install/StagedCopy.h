#pragma once

#include <string>

#include "platform/FolderClaim.h"

namespace zolta {

// Makes the staged copy of `application` at `stagedCopy` (a new name beside the installed application) and
// returns the claim on it, which keeps other runs' clean-up of abandoned copies away for as long as it is
// held. An application that lies in the installer's own staging folder on the destination's file system is
// moved there, which costs nothing; anything else is copied with `cp -a --reflink=auto`. Either way a failure
// is the tool failure for ditto.
FolderClaim makeStagedCopy(const std::string& application, const std::string& stagedCopy,
                           const std::string& stagingFolder);

}  // namespace zolta
