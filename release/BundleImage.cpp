#include "release/BundleImage.h"

#include "install/Command.h"

namespace zolta::release {

void writeBundleImage(const std::string& bundle, const std::string& image) {
  // zstd reads back fastest of squashfs's compressors, and the installer extracts the image on every install.
  // mksquashfs sorts each folder itself; its default is to build the same image from the same tree.
  command("/usr/bin/mksquashfs",
          {bundle, image, "-keep-as-directory", "-comp", "zstd", "-noappend", "-quiet", "-no-progress",
           "-all-root", "-no-xattrs", "-mkfs-time", "0", "-all-time", "0"});
}

}  // namespace zolta::release
