#pragma once

#include <string>

#include "platform/BundleTree.h"

namespace zolta {

// Whether the tree below the folder `bundle` holds exactly the objects of `earlier`, each with the stamp
// recorded for it: no object added, removed, replaced or changed. Reads no contents; folders are walked on
// several cores (see WorkerPool). Anything that cannot be read, or goes beyond what `earlier` holds, is a
// difference: the caller then scans in full, which says what is wrong.
bool treeKeepsStamps(const std::string& bundle, const TreeStamps& earlier);

}  // namespace zolta
