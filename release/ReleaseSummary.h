#pragma once

#include <string>

namespace zolta::release {

// What the release in `out` published, as one JSON object for a CI job: the tool's version, the manifest as
// written, the image, zip, index and payload.json with their sizes and SHA-256 digests, the object store's
// count and size, each patch with its base and target content, and each pack with the earlier release's
// record it serves. Read back from `out`, so it says what is there.
std::string releaseSummaryJson(const std::string& out);

}  // namespace zolta::release
