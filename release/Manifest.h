#pragma once

#include <cstdint>
#include <string>

#include "payload/Payload.h"
#include "release/TreeStore.h"

namespace zolta::release {

// The names a release publishes under `files/`. The tree's names are its own, beside what earlier releases
// published under "ZoltaNext.tree" and "objects/": an installer that still reads those never meets a file
// of another form there.
inline constexpr const char* imageName = "ZoltaNext.dmg";
inline constexpr const char* zipName = "ZoltaNext-Update.zip";
inline constexpr const char* treeName = "ZoltaNext.tree2";
inline constexpr const char* objectsName = "objects-zstd";
inline constexpr const char* patchesName = "patches";
inline constexpr const char* packsName = "packs";

// The rules of the installer's manifest check, in words, for the vendor's messages.
std::string manifestRulesText();

// A published file as the manifest pins it.
struct Pinned {
  std::string sha256;
  std::int64_t bytes = 0;
};

// The manifest of a release served at `urlBase` (where `files/` is served), for the team of this build.
Payload manifestFor(const std::string& urlBase, const Pinned& image, const Pinned& zip);

// The manifest's tree key for a tree published under `urlBase`.
TreeSource treeSourceFor(const std::string& urlBase, const PublishedTree& published);

}  // namespace zolta::release
