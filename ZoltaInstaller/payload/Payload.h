#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zolta {

struct IncrementalArchive {
  std::string url;
  std::string sha256;
  std::int64_t bytes = 0;

  bool operator==(const IncrementalArchive&) const = default;
};

// The source of a differential update, the manifest's key "tree2": a small signed index of the new
// release's tree (its size and SHA-256 pin it), the base URL of a content-addressed store that serves each
// file content zstd-compressed as `<objects>/<sha256>`, and the base URL of the patches between contents,
// `<patches>/<base sha256>-<target sha256>`. (The key "tree" of earlier installers named an index of another
// form and uncompressed objects; this installer ignores it, as they ignore this one.)
// Patches that give the index before its compression (its text) from the signed record (CodeResources) of
// an earlier release, which an installed application of that release holds: most of an index is that record
// again. Served as `<patches>/<record sha256>-<text sha256>`, like the patches between contents.
struct TreeIndexPatches {
  std::string sha256;  // of the index text, which the installer proves before it reads it
  std::int64_t bytes = 0;
  std::map<std::string, std::int64_t> from;  // patch size, by the SHA-256 of the record it is made from

  bool operator==(const TreeIndexPatches&) const = default;
};

// A pack for the installed copies of one earlier release (see payload/TreePackFile.h): one file at `url` of
// `bytes` bytes, whose table, at its head, has `tableBytes` bytes with the SHA-256 `tableSha256`.
struct TreePack {
  std::string url;
  std::int64_t bytes = 0;
  std::string tableSha256;
  std::int64_t tableBytes = 0;

  bool operator==(const TreePack&) const = default;
};

struct TreeSource {
  std::string url;
  std::string sha256;
  std::int64_t bytes = 0;
  std::string objects;
  std::string patches;
  // Optional within the key: installers that do not know it fetch the index itself.
  std::optional<TreeIndexPatches> indexPatches;
  // Optional within the key too: by the SHA-256 of the earlier release's signed record (CodeResources).
  std::map<std::string, TreePack> packs;

  // The URL of the object whose SHA-256 is `contents`.
  std::string objectUrl(const std::string& contents) const;
  // The URL of the patch from the content `base` to the content `target`.
  std::string patchUrl(const std::string& base, const std::string& target) const;

  bool operator==(const TreeSource&) const = default;
};

// The payload manifest: what to fetch and what the fetched disk image must be.
struct Payload {
  std::string url;
  std::string sha256;
  std::int64_t bytes = 0;
  std::string team;
  std::optional<IncrementalArchive> incrementalArchive;
  // Optional, and never a reason to refuse the manifest: absent, malformed or against the rules, it only
  // turns the differential update off.
  std::optional<TreeSource> tree;

  // Decodes payload.json: presence and types only. Failures carry the reader's own text.
  static Payload decode(std::string_view json);
  std::string encode() const;

  // The origin policy: HTTPS on the vendor host under /downloads/files/, no credentials, query or fragment,
  // bounded sizes, the vendor's signing team. Throws the installer failure of the first broken rule.
  void validate() const;

  // Whether `tree` is present and every URL of it follows the same origin rules as `url`, with a digest of
  // the right form and a bounded size. Independent of `validate()`, which ignores the key.
  bool treeUsable() const;

  bool operator==(const Payload&) const = default;
};

// Loads payload.json from `path`. A missing file is the installer failure
// "安装配置缺失，请从官网下载新版安装器。"; read and decoding errors pass through.
Payload loadPayload(const std::string& path);

// Loads payload.json from the installer's resources folder; without one (its own location unknown) the
// manifest is missing, and nothing is ever read relative to the working folder.
Payload loadBundledPayload(const std::optional<std::string>& resources);
Payload loadPayload();  // from resourcesFolder()

}  // namespace zolta
