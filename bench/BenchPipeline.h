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

// The image's attach: extraction into `folder`, as the installer's staging does it.
void attachImage(const std::string& image, const std::string& folder);

// The verify-and-install of a disk image, step by step as the installer runs it without its window: install
// lock, size and digest, attach, signature and assessment, staged copy, signature of the copy, required
// component, swap, release of the staging.
void verifyAndInstallImage(const ImageInstall& install);

}  // namespace zolta::bench
