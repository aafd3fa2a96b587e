#include "install/DiskImage.h"

#include "install/Command.h"

namespace zolta {

void attachDiskImage(const std::string& image, const std::string& mountFolder) {
  // -f extracts into the mount folder, which staging has already created.
  command("/usr/bin/unsquashfs", {"-q", "-n", "-f", "-d", mountFolder, image}, "hdiutil");
}

}  // namespace zolta
