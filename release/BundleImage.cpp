#include "release/BundleImage.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "install/Command.h"
#include "platform/Error.h"
#include "platform/Zstd.h"

namespace zolta::release {

namespace {

constexpr const char* imageToolMemory = "128M";

void runMksquashfs(const std::string& bundle, const std::string& image, std::int64_t time) {
  // zstd reads back fastest of squashfs's compressors, and the installer extracts the image on every install.
  // mksquashfs sorts each folder itself; its default is to build the same image from the same tree. It
  // refuses time options while SOURCE_DATE_EPOCH is set, so the time is always given here and the variable
  // kept from it. Its caches and queues are sized by -mem, by default a quarter of the machine's memory, and
  // they fill with the largest file: 950 MiB resident for a file of 1 GiB. 128 MiB keeps every processor
  // busy (it was as fast) and leaves the image the same bytes, whatever the memory or the processors.
  std::vector<std::string> arguments({"-u", "SOURCE_DATE_EPOCH", "/usr/bin/mksquashfs", bundle, image,
                                      "-keep-as-directory", "-comp", "zstd", "-noappend", "-quiet",
                                      "-no-progress", "-all-root", "-no-xattrs", "-mem", imageToolMemory,
                                      "-mkfs-time", std::to_string(time), "-all-time", std::to_string(time)});
  if (const int level = releaseCompressionLevel(); level != productCompressionLevel)
    arguments.insert(arguments.end(), {"-Xcompression-level", std::to_string(level)});
  command("/usr/bin/env", arguments, "mksquashfs");
}

}  // namespace

void writeBundleImage(const std::string& bundle, const std::string& image, std::int64_t time) {
  try {
    runMksquashfs(bundle, image, time);
  } catch (const Error& failed) {
    // The installer's tool failure is worded for its user; the vendor needs how mksquashfs ended.
    if (failed.domain() != installerErrorDomain) throw;
    throw std::runtime_error(image + ": mksquashfs failed: " + failed.cause());
  }
}

}  // namespace zolta::release
