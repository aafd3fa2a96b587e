#include "release/TreeStore.h"
#include "release/TreePack.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "install/TreeAssembly.h"
#include "payload/Digest.h"
#include "payload/TreeIndexFile.h"
#include "platform/BundleTree.h"
#include "platform/CodeSignature.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/MappedFile.h"
#include "platform/Zstd.h"

namespace zolta {

namespace {

// What is hashed between giving pages back: large enough that the calls cost little.
constexpr std::size_t hashedRun = std::size_t{8} << 20;

// The digest of a mapped file, its pages given back once hashed: a large file is never resident whole.
std::string hashGivingBack(const MappedFile& mapped) {
  const std::string_view bytes = mapped.bytes();
  Sha256Stream hash;
  for (std::size_t at = 0; at < bytes.size(); at += hashedRun) {
    const std::size_t run = std::min(hashedRun, bytes.size() - at);
    hash.feed(bytes.data() + at, run);
    mapped.giveBack(at + run);
  }
  return hash.finishHex();
}

// A file of a bundle mapped, when it holds the content its record names; nothing when it holds another.
// What cannot be read is said, with the file's path: a file above the tree's limit is the release's to
// refuse.
std::unique_ptr<MappedFile> mappedContent(const std::string& file, const std::string& sha256) {
  std::unique_ptr<MappedFile> mapped;
  try {
    mapped = std::make_unique<MappedFile>(file, treeContentLimit);
  } catch (const Error& error) {
    if (error.domain() != posixErrorDomain || error.code() != EFBIG) throw;
    throw TreeRefused(file + " is larger than the tree's limit of " + std::to_string(treeContentLimit) +
                      " bytes per file: release it with --no-tree");
  }
  if (hashGivingBack(*mapped) == sha256) return mapped;
  return nullptr;
}

// A file of an earlier release, when it holds the content its record names: only a base for patches, so one
// that cannot be read is simply no base.
std::unique_ptr<MappedFile> mappedBase(const std::string& file, const std::string& sha256) {
  try {
    return mappedContent(file, sha256);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Writes `content` at `path` through a temporary name, so that a name only ever holds complete contents.
void publishFile(const std::string& path, const std::string& content) {
  std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  writeNewFile(temporary, content);
  if (::rename(temporary.c_str(), path.c_str()) != 0) throw posixError(errno, path);
}

// Writes at `path` the frame `compress` hands on, through a temporary name as publishFile does; its size.
// The mapped input's pages are given back once the compression no longer looks at them.
std::int64_t publishCompressed(const std::string& path, const MappedFile& input,
                               const std::function<void(const ZstdOutput&, const ZstdProgress&)>& compress) {
  std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  std::int64_t size = 0;
  writeNewFileWith(temporary, [&](int fd) {
    compress(
        [&](std::string_view run) {
          writeAll(fd, run, temporary);
          size += static_cast<std::int64_t>(run.size());
        },
        [&](std::size_t consumed) {
          if (consumed > zstdObjectWindow) input.giveBack(consumed - zstdObjectWindow);
        });
  });
  if (::rename(temporary.c_str(), path.c_str()) != 0) throw posixError(errno, path);
  return size;
}

// Proves a published object or patch as the installer will use it: unpacked by the installer's own code,
// it must give the content.
void proveUnpacks(const std::string& file, const std::string& sha256, std::int64_t bytes,
                  std::string_view base) {
  std::string scratch = file + ".check";
  ::unlink(scratch.c_str());
  bool proved = unpackVerified(file, scratch, sha256, bytes, false, base);
  ::unlink(scratch.c_str());
  if (!proved) throw TreeRefused(lastComponent(file) + " does not unpack to its content");
}

struct Signed {
  std::string codeResources;
  std::string codeSignature;
  CodeResources record;
};

Signed signedFiles(const std::string& bundle) {
  Signed files;
  files.codeResources = readBundleFile(bundle, codeResourcesFile, defaultResourceLimits.recordBytes);
  files.codeSignature = readBundleFile(bundle, codeSignatureFile, codeSignatureLimit);
  files.record = parseCodeResources(files.codeResources);
  return files;
}

}  // namespace

PublishedTree publishTree(const std::string& bundle, const TreeOutput& output,
                          const std::vector<std::string>& earlier) {
  Signed release = signedFiles(bundle);
  createDirectories(output.objects);
  createDirectories(output.patches);

  // Every distinct content once, from the first path that names it.
  std::map<std::string, std::string> pathOf;
  for (const auto& [path, entry] : release.record.entries) {
    if (entry.kind == ResourceEntry::Kind::file) pathOf.emplace(entry.sha256, path);
  }
  std::map<std::string, TreeContent> contents;
  for (const auto& [sha256, path] : pathOf) {
    auto mapped = mappedContent(joinPath(bundle, path), sha256);
    if (!mapped) throw TreeRefused(path + " does not match the bundle's signature");
    TreeContent& content = contents[sha256];
    content.bytes = static_cast<std::int64_t>(mapped->bytes().size());
    std::string object = joinPath(output.objects, sha256);
    content.compressed =
        publishCompressed(object, *mapped, [&](const ZstdOutput& out, const ZstdProgress& progress) {
          zstdCompressStream(mapped->bytes(), out, progress);
        });
    mapped.reset();
    proveUnpacks(object, sha256, content.bytes, {});
  }

  // Patches from what each earlier release held at the same path.
  std::vector<Signed> earlierReleases;
  for (const std::string& before : earlier) {
    const CodeResources& record = earlierReleases.emplace_back(signedFiles(before)).record;
    for (const auto& [path, entry] : release.record.entries) {
      if (entry.kind != ResourceEntry::Kind::file) continue;
      auto old = record.entries.find(path);
      if (old == record.entries.end() || old->second.kind != ResourceEntry::Kind::file ||
          old->second.sha256 == entry.sha256)
        continue;
      TreeContent& content = contents.at(entry.sha256);
      const std::string& base = old->second.sha256;
      auto known = std::find_if(content.patches.begin(), content.patches.end(),
                                [&](const TreePatch& patch) { return patch.base == base; });
      if (known != content.patches.end()) continue;
      auto reference = mappedBase(joinPath(before, path), base);
      auto target = mappedContent(joinPath(bundle, pathOf.at(entry.sha256)), entry.sha256);
      if (!reference || !target) continue;
      // The reference is resident as the patch is made; the target is read in order and given back.
      std::string file = joinPath(output.patches, base + "-" + entry.sha256);
      bool made = false;
      const std::int64_t size =
          publishCompressed(file, *target, [&](const ZstdOutput& out, const ZstdProgress& progress) {
            made = zstdCompressStreamAgainst(target->bytes(), reference->bytes(), out, progress);
          });
      target.reset();
      if (!made || size >= content.compressed) {
        ::unlink(file.c_str());
        continue;
      }
      proveUnpacks(file, entry.sha256, content.bytes, reference->bytes());
      content.patches.push_back({base, size});
    }
  }

  TreeIndex index{std::move(release.codeResources), std::move(release.codeSignature), {}};
  const std::vector<std::string> order = contentOrder(release.record.entries);
  for (const std::string& sha256 : order) {
    TreeContent& content = contents.at(sha256);
    std::sort(content.patches.begin(), content.patches.end(),
              [](const TreePatch& a, const TreePatch& b) { return a.base < b.base; });
    index.contents.push_back(content);
  }
  const std::string text = treeIndexText(index);
  const std::string file = zstdCompress(text);
  publishFile(output.index, file);
  PublishedTree published{sha256Hex(file), static_cast<std::int64_t>(file.size()), std::nullopt, {}};

  // An installed application holds its release's signed record, which most of the new index repeats.
  TreeIndexPatches indexPatches{sha256Hex(text), static_cast<std::int64_t>(text.size()), {}};
  for (const Signed& before : earlierReleases) {
    const std::string& record = before.codeResources;
    std::optional<std::string> patch = zstdCompressAgainst(text, record);
    if (!patch || patch->size() >= file.size()) continue;
    const std::string base = sha256Hex(record);
    const std::string name = joinPath(output.patches, base + "-" + indexPatches.sha256);
    publishFile(name, *patch);
    proveUnpacks(name, indexPatches.sha256, indexPatches.bytes, record);
    indexPatches.from.emplace(base, static_cast<std::int64_t>(patch->size()));
  }
  if (!indexPatches.from.empty()) published.indexPatches = std::move(indexPatches);

  const PackSources sources{order, contents, output};
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    if (auto pack = publishPack(earlier[i], earlierReleases[i].record, sources))
      published.packs.emplace(sha256Hex(earlierReleases[i].codeResources), std::move(*pack));
  }
  return published;
}

}  // namespace zolta
