#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zolta::release {

struct ReleaseOptions {
  std::string application;  // the built client, a folder named ZoltaNext.app
  std::string urlBase;      // where `files/` is served, e.g. https://HOST/downloads/files
  std::string out;          // receives payload.json and files/
  // The signing chain (leaf first) and the leaf's key, PEM files; without them the application must already
  // carry a valid signature.
  std::optional<std::string> identity;
  std::optional<std::string> key;
  bool tree = true;     // also the index and object store of updates by what changed
  bool checked = true;  // false only in test builds, for releases the installer must refuse
};

// One file (or the object store, in all) the release wrote, relative to `out`.
struct PublishedFile {
  std::string path;
  std::int64_t bytes;
};

// Makes the release: signs the application in place when given a key, writes the disk image, the
// incremental zip, the tree's index and object store (unless left out) and the manifest describing them, and
// checks them all as the installer will. Nothing
// appears under `out` unless every check passed; the manifest is put in place last. Throws ReleaseRefused
// for a release the installer would refuse, other exceptions for what could not be read or written.
std::vector<PublishedFile> makeRelease(const ReleaseOptions& options);

}  // namespace zolta::release
