#include "release/TreeStore.h"
#include "release/TreePack.h"
#include "release/TreeWork.h"

#include <stdio.h>
#include <sys/stat.h>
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

// The size of a file, for the estimate of what compressing it holds; 0 when it cannot be read, which the
// compression itself then says.
std::size_t sizeOfFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

// Writes and proves the patch that gives the content `target` (in `targetFile`) from `base`, held by the
// first of `candidates` that holds it: its size. Nothing when no candidate holds the base or libzstd cannot
// make the patch.
std::optional<std::int64_t> publishPatch(const std::string& targetFile, const std::string& target,
                                         const std::string& base, const std::vector<std::string>& candidates,
                                         const std::string& patches) {
  for (const std::string& candidate : candidates) {
    auto reference = mappedBase(candidate, base);
    if (!reference) continue;
    auto mapped = mappedContent(targetFile, target);
    if (!mapped) return std::nullopt;
    // The reference is resident as the patch is made; the target is read in order and given back.
    std::string file = joinPath(patches, base + "-" + target);
    bool made = false;
    const std::int64_t size =
        publishCompressed(file, *mapped, [&](const ZstdOutput& out, const ZstdProgress& progress) {
          made = zstdCompressStreamAgainst(mapped->bytes(), reference->bytes(), out, progress);
        });
    const auto bytes = static_cast<std::int64_t>(mapped->bytes().size());
    mapped.reset();
    if (!made) {
      ::unlink(file.c_str());
      return std::nullopt;
    }
    proveUnpacks(file, target, bytes, reference->bytes());
    return size;
  }
  return std::nullopt;
}

struct TreeTask {
  std::size_t bytes;  // what it holds at most
  std::function<void()> run;
};

// Runs the tasks side by side within the tree's budget, the largest first; throws the first failure.
void runLargestFirst(std::vector<TreeTask> tasks) {
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const TreeTask& a, const TreeTask& b) { return a.bytes > b.bytes; });
  TreeWork work;
  for (TreeTask& task : tasks) work.submit(task.bytes, std::move(task.run));
  work.finish();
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
  // Every content's object, and below its patches: each is compressed as alone, so the bytes are the same
  // whatever runs beside it. The largest go first, so that the last to finish is a small one.
  std::map<std::string, TreeContent> contents;
  std::vector<TreeTask> tasks;
  for (const auto& [sha256, path] : pathOf) {
    TreeContent& content = contents[sha256];
    const std::string file = joinPath(bundle, path);
    tasks.push_back({compressionBytes(sizeOfFile(file)), [&, sha256 = sha256, path = path, file] {
                       auto mapped = mappedContent(file, sha256);
                       if (!mapped) throw TreeRefused(path + " does not match the bundle's signature");
                       content.bytes = static_cast<std::int64_t>(mapped->bytes().size());
                       std::string object = joinPath(output.objects, sha256);
                       content.compressed = publishCompressed(
                           object, *mapped, [&](const ZstdOutput& out, const ZstdProgress& progress) {
                             zstdCompressStream(mapped->bytes(), out, progress);
                           });
                       mapped.reset();
                       proveUnpacks(object, sha256, content.bytes, {});
                     }});
  }

  // Patches from what each earlier release held at the same path: one for each content and base, from the
  // first earlier file that holds the base.
  std::vector<Signed> earlierReleases;
  // The earlier files that may hold each base, by (content, base).
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> basesOf;
  for (const std::string& before : earlier) {
    const CodeResources& record = earlierReleases.emplace_back(signedFiles(before)).record;
    for (const auto& [path, entry] : release.record.entries) {
      if (entry.kind != ResourceEntry::Kind::file) continue;
      auto old = record.entries.find(path);
      if (old == record.entries.end() || old->second.kind != ResourceEntry::Kind::file ||
          old->second.sha256 == entry.sha256)
        continue;
      basesOf[{entry.sha256, old->second.sha256}].push_back(joinPath(before, path));
    }
  }
  std::map<std::pair<std::string, std::string>, std::optional<std::int64_t>> patchSizes;
  for (const auto& [key, candidates] : basesOf) {
    std::optional<std::int64_t>& size = patchSizes[key];
    const std::string target = joinPath(bundle, pathOf.at(key.first));
    tasks.push_back(
        {compressionBytes(sizeOfFile(target), sizeOfFile(candidates.front())), [&, target, key = key] {
           size = publishPatch(target, key.first, key.second, candidates, output.patches);
         }});
  }
  runLargestFirst(std::move(tasks));
  // A patch is published when it is smaller than its content's object.
  for (const auto& [key, size] : patchSizes) {
    if (!size) continue;
    TreeContent& content = contents.at(key.first);
    if (*size < content.compressed) {
      content.patches.push_back({key.second, *size});
    } else {
      const std::string file = joinPath(output.patches, key.second + "-" + key.first);
      ::unlink(file.c_str());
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
