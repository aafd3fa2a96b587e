#pragma once

#include <string>

#include "platform/BundleTree.h"
#include "platform/UniqueFd.h"

namespace zolta {

// Attaches the full disk image (a squashfs image) read-only at the existing, empty folder `mountFolder` by
// extracting it there in process (see extractImage): faster than reading a FUSE mount and in need of no
// FUSE. Links in the image are created as links, never followed. Returns the record of the extracted tree
// (paths relative to `mountFolder`), whose files were hashed as they were written, for the signature check.
// There is nothing to detach afterwards: the extracted tree goes with the folder that holds it. A refused or
// damaged image, and any failure to write it, is the tool failure for hdiutil.
ScannedTree attachDiskImage(const std::string& image, const std::string& mountFolder);
// The same for the image open at `image`, the descriptor its digest was proved through; `path` names it.
ScannedTree attachDiskImage(UniqueFd image, const std::string& path, const std::string& mountFolder);

}  // namespace zolta
