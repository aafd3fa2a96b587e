#include "install/DiskImage.h"

#include <exception>

#include "install/ImageExtraction.h"
#include "platform/Error.h"

namespace zolta {

ScannedTree attachDiskImage(const std::string& image, const std::string& mountFolder) {
  try {
    return extractImage(image, mountFolder);
  } catch (const std::exception&) {
    rethrowAsToolFailure("hdiutil");
  }
}

}  // namespace zolta
