#pragma once

#include <cstdint>
#include <string>

#include "install/Staging.h"

namespace zolta::bench {

// A package to install at `destination`, as the manifest describes it: a full disk image, or a prepared
// incremental archive (whose bytes and digest the manifest's incremental-archive entry carries).
struct PackageInstall {
  PackageKind kind = PackageKind::diskImage;
  std::string package;
  std::int64_t bytes = 0;
  std::string sha256;
  std::string destination;
  std::string cache;
};

// The installer's verify-and-install of a package, without its window and with no client running: install
// lock, size and digest, staging (attach of the image, or validation and unpacking of the archive),
// signature and assessment, staged copy, signature of the copy, required component, swap, release of the
// staging. Prints the seconds spent in each stretch between the pipeline's status reports as lines
// "stretch NAME SECONDS".
void verifyAndInstall(const PackageInstall& install);

}  // namespace zolta::bench
