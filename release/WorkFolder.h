#pragma once

#include <memory>
#include <string>

#include "platform/UniqueFd.h"
#include "release/Interruption.h"

namespace zolta::release {

// A run's private folder `<place>/<prefix><UUID>`, claimed for as long as the run lives by a lock on the file
// beside it, `<folder>.lock`. A run that died (killed, crashed, the machine down) leaves both behind;
// sweepDeadWorkFolders() removes them, and never a folder whose claim is still held. An interruption of this
// run removes its folder too.
class WorkFolder {
 public:
  WorkFolder(const std::string& place, const std::string& prefix);
  // Removes the folder, whatever is left in it, and then the claim.
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
  UniqueFd claim_;
  std::unique_ptr<InterruptionCleanup> onInterruption_;
};

// Removes every `<place>/<prefix>*` folder whose claim no live run holds, with its lock file.
void sweepDeadWorkFolders(const std::string& place, const std::string& prefix);

}  // namespace zolta::release
