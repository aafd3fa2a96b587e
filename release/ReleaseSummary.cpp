/*
 * Describes a finished release folder as JSON, starting from its payload.json. Digests and sizes
 * of the image, zip, index and packs are taken from the manifest, while objects and patches, which
 * it does not list one by one, are found by reading their folders. It only reads, and it needs the
 * release already in place under `out`.
 */
#include "release/ReleaseSummary.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "BuildVersion.h"
#include "payload/Digest.h"
#include "payload/Payload.h"
#include "platform/Files.h"
#include "release/Manifest.h"

namespace zolta::release {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json pinnedFile(const std::string& path, const std::string& sha256, std::int64_t bytes) {
  return {{"path", path}, {"bytes", bytes}, {"sha256", sha256}};
}

// The files of a folder of `files/` in name order; none when the release has no such folder.
std::vector<fs::path> filesIn(const std::string& folder) {
  std::vector<fs::path> names;
  if (!itemExists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path());
  // Directory iteration has no defined order; sorting makes the summary of the same release come
  // out the same each time.
  std::sort(names.begin(), names.end());
  return names;
}

json treeSummary(const std::string& out, const TreeSource& tree) {
  const std::string files = joinPath(out, "files");
  // Objects are given as a count and a total only, while patches and packs are listed singly. With
  // no objects folder the loop does not run and both stay 0.
  json objects{{"path", std::string("files/") + objectsName + "/"}, {"count", 0}, {"bytes", 0}};
  for (const fs::path& object : filesIn(joinPath(files, objectsName))) {
    objects["count"] = objects["count"].get<std::int64_t>() + 1;
    objects["bytes"] =
        objects["bytes"].get<std::int64_t>() + static_cast<std::int64_t>(fs::file_size(object));
  }
  // A patch is named <base>-<target>, by the contents it leads from and to.
  json patches = json::array();
  for (const fs::path& patch : filesIn(joinPath(files, patchesName))) {
    const std::string name = patch.filename();
    // Digests in hex contain no dash, so the first one separates the two: "ab-cd" gives base "ab"
    // and target "cd". A name without a dash becomes the base whole, with an empty target.
    const std::size_t dash = name.find('-');
    patches.push_back({{"path", std::string("files/") + patchesName + "/" + name},
                       {"bytes", static_cast<std::int64_t>(fs::file_size(patch))},
                       {"base", name.substr(0, dash)},
                       {"target", dash == std::string::npos ? "" : name.substr(dash + 1)}});
  }
  json packs = json::array();
  // Taken from the manifest and not from the folder, because the earlier release's record a pack
  // serves is the key of this map and is not part of the pack's file name.
  for (const auto& [record, pack] : tree.packs) {
    packs.push_back({{"path", std::string("files/") + packsName + "/" + lastComponent(pack.url)},
                     {"bytes", pack.bytes},
                     {"base_record_sha256", record},
                     {"table_sha256", pack.tableSha256}});
  }
  return {{"index", pinnedFile(std::string("files/") + treeName, tree.sha256, tree.bytes)},
          {"objects", objects},
          {"patches", patches},
          {"packs", packs}};
}

}  // namespace

std::string releaseSummaryJson(const std::string& out) {
  const std::string manifestFile = joinPath(out, "payload.json");
  const std::string manifestText = readFile(manifestFile);
  const Payload payload = Payload::decode(manifestText);
  json files = json::array();
  // A manifest cannot contain its own digest, so this one is computed from the file; the entries
  // after it repeat what the manifest pins.
  files.push_back(
      pinnedFile("payload.json", digest(manifestFile), static_cast<std::int64_t>(manifestText.size())));
  files.push_back(pinnedFile(std::string("files/") + imageName, payload.sha256, payload.bytes));
  if (payload.incrementalArchive) {
    files.push_back(pinnedFile(std::string("files/") + zipName, payload.incrementalArchive->sha256,
                               payload.incrementalArchive->bytes));
  }
  // The manifest is parsed again from its text, not rebuilt from `payload`, so it shows what was
  // written even where Payload would encode it differently. A release without a tree has "tree" as
  // null, so the key is present either way.
  json summary{{"tool", "zolta-release"},
               {"version", std::string(zoltaInstallerVersion)},
               {"out", out},
               {"files", files},
               {"tree", payload.tree ? treeSummary(out, *payload.tree) : json(nullptr)},
               {"manifest", json::parse(manifestText)}};
  return summary.dump(2) + "\n";
}

}  // namespace zolta::release
