#include "install/DiskImage.h"

#include "install/Command.h"

namespace zolta {

void attachDiskImage(const std::string& image, const std::string& mountFolder) {
  // -f extracts into the mount folder, which staging has already created. -da/-fr bound unsquashfs's data
  // and fragment queues to 4 MB each: by default they take a share of the machine's memory (368 MiB peak on a
  // 400 MB bundle), and on the benchmark the bounded queues extracted the same image 3 times faster too.
  command("/usr/bin/unsquashfs", {"-q", "-n", "-f", "-da", "4", "-fr", "4", "-d", mountFolder, image},
          "hdiutil");
}

}  // namespace zolta
