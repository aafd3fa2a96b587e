#pragma once

#include <cstdint>
#include <string>

namespace zolta::bench {

// A full disk image to install at `destination`, as the manifest describes it.
struct ImageInstall {
  std::string image;
  std::int64_t bytes;
  std::string sha256;
  std::string destination;
  std::string cache;
};

// The installer's verify-and-install of a disk image, without its window and with no client running: install
// lock, size and digest, attach, signature and assessment, staged copy, signature of the copy, required
// component, swap, release of the staging. Prints the seconds spent in each stretch between the pipeline's
// status reports as lines "stretch NAME SECONDS".
void verifyAndInstallImage(const ImageInstall& install);

}  // namespace zolta::bench
