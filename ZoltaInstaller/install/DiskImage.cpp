/*
 * Opens a disk image where only its path is given, has extractImage unpack it, and reports a
 * std::exception from there as the tool failure for hdiutil.
 */
#include "install/DiskImage.h"

#include <fcntl.h>

#include <exception>
#include <utility>

#include "install/ImageExtraction.h"
#include "platform/Error.h"

namespace zolta {

ScannedTree attachDiskImage(const std::string& image, const std::string& mountFolder) {
  // O_NOFOLLOW refuses an image path whose last component is a link.
  return attachDiskImage(UniqueFd(::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), image,
                         mountFolder);
}

ScannedTree attachDiskImage(UniqueFd image, const std::string& path, const std::string& mountFolder) {
  try {
    return extractImage(std::move(image), path, mountFolder);
  } catch (const std::exception&) {
    rethrowAsToolFailure("hdiutil");
  }
}

}  // namespace zolta
