// validateZipPayload on arbitrary archive bytes, written to a file in a private folder made at start.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "FuzzCheck.h"
#include "install/ZipValidation.h"
#include "platform/Error.h"
#include "platform/Files.h"

namespace {

std::string privateFolder;
std::string archivePath;

void removePrivateFolder() {
  zolta::removeTreeQuietly(privateFolder);
}

void writeArchive(const std::uint8_t* data, std::size_t size) {
  int fd = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ZOLTA_FUZZ_CHECK(fd >= 0);
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    ZOLTA_FUZZ_CHECK(written > 0);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/zolta-fuzz-zip-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  privateFolder = pattern;
  archivePath = privateFolder + "/ZoltaNext-Update.zip";
  std::atexit(removePrivateFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  writeArchive(data, size);
  try {
    zolta::validateZipPayload(archivePath);
  } catch (const zolta::Error& error) {
    // Refusals are the installer's failures or the listing tools' failures, nothing else.
    ZOLTA_FUZZ_CHECK(error.domain() == zolta::installerErrorDomain);
  }
  // Validation only reads the listing: nothing appears beside the archive.
  ZOLTA_FUZZ_CHECK(::access((privateFolder + "/ZoltaNext.app").c_str(), F_OK) != 0);
  return 0;
}
