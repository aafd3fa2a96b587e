#pragma once

#include <string>

namespace zolta::bench {

// An update of the application installed at `destination` as the hand-off runs it once the client has
// gone, without the window: the manifest at `manifest` names what to fetch, `cache` is the installer's
// cache. Both print the pipeline's stretches like verifyAndInstall.

// By what changed: the tree's index and the objects the installed application lacks, then the pipeline.
void updateByTree(const std::string& manifest, const std::string& destination, const std::string& cache);

// The full image: downloaded into the cache, then the pipeline.
void updateByImage(const std::string& manifest, const std::string& destination, const std::string& cache);

}  // namespace zolta::bench
