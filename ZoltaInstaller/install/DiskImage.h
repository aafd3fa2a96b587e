#pragma once

#include <string>

namespace zolta {

// Attaches the full disk image (a squashfs image) read-only at the existing, empty folder `mountFolder` by
// extracting it there with unsquashfs: faster than reading a FUSE mount and in need of no FUSE. Links in
// the image are created as links, never followed. There is nothing to detach afterwards: the extracted tree
// goes with the folder that holds it. A refused or damaged image is the tool failure for hdiutil.
void attachDiskImage(const std::string& image, const std::string& mountFolder);

}  // namespace zolta
