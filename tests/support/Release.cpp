/*
 * Builds a release by running the make-release script through bash, then decodes the payload.json
 * it leaves in the output folder. rebasePayload works on such a decoded manifest alone, so the
 * files on disk keep their old URLs.
 */
#include "support/Release.h"

#include <stdexcept>

#include "support/TestSupport.h"

namespace zolta::test {

Release makeRelease(const std::string& folder, const std::string& urlBase, const std::string& key,
                    const std::vector<std::string>& options) {
  std::vector<std::string> arguments{sourcePath("scripts/make-release"),
                                     "--bin",
                                     stageBin(""),
                                     "--pki",
                                     std::string(ZOLTA_TEST_PKI_DIR),
                                     "--out",
                                     folder,
                                     "--url-base",
                                     urlBase,
                                     "--key",
                                     key};
  arguments.insert(arguments.end(), options.begin(), options.end());
  auto result = runProgram("/bin/bash", arguments);
  // A failed script throws here with its error output, before a missing or partial manifest could
  // be decoded.
  if (result.status != 0) throw std::runtime_error("make-release failed: " + result.err);
  return Release{folder, Payload::decode(readFileText(folder + "/payload.json"))};
}

Payload rebasePayload(const Payload& payload, const std::string& urlBase) {
  Payload rebased = payload;
  rebased.url = urlBase + "/ZoltaNext.dmg";
  if (rebased.incrementalArchive) rebased.incrementalArchive->url = urlBase + "/ZoltaNext-Update.zip";
  if (rebased.tree) {
    rebased.tree->url = urlBase + "/ZoltaNext.tree2";
    rebased.tree->objects = urlBase + "/objects-zstd/";
    rebased.tree->patches = urlBase + "/patches/";
    // Each pack keeps its own file name: a URL ending in "/packs/p1" becomes urlBase +
    // "/packs/p1". Without a slash, rfind gives npos, npos + 1 wraps to 0 and the whole text is
    // kept.
    for (auto& [record, pack] : rebased.tree->packs)
      pack.url = urlBase + "/packs/" + pack.url.substr(pack.url.rfind('/') + 1);
  }
  return rebased;
}

}  // namespace zolta::test
