// validateZipPayload on arbitrary archive bytes, written to a file in a private folder made at start.
#include <unistd.h>

#include "FuzzCheck.h"
#include "FuzzFiles.h"
#include "install/ZipValidation.h"
#include "platform/Error.h"

namespace {

std::string privateFolder;
std::string archivePath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  privateFolder = zolta::fuzz::makePrivateFolder("zip");
  archivePath = privateFolder + "/ZoltaNext-Update.zip";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zolta::fuzz::writeInputFile(archivePath, data, size);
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
