#include "release/TreeStore.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "install/TreeAssembly.h"
#include "payload/Digest.h"
#include "payload/TreeIndexFile.h"
#include "platform/BundleTree.h"
#include "platform/CodeSignature.h"
#include "platform/Error.h"
#include "platform/Files.h"

namespace zolta {

namespace {

// Writes through a temporary name, so that a name in the store only ever holds complete contents.
void publishFile(const std::string& path, const std::string& content) {
  std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  writeNewFile(temporary, content);
  if (::rename(temporary.c_str(), path.c_str()) != 0) throw posixError(errno, path);
}

}  // namespace

PublishedTree publishTree(const std::string& bundle, const std::string& indexFile,
                          const std::string& objectsFolder) {
  TreeIndex index;
  index.codeResources = readBundleFile(bundle, codeResourcesFile, defaultResourceLimits.recordBytes);
  index.codeSignature = readBundleFile(bundle, codeSignatureFile, codeSignatureLimit);
  CodeResources record = parseCodeResources(index.codeResources);
  createDirectories(objectsFolder);
  for (const auto& [path, entry] : record.entries) {
    if (entry.kind != ResourceEntry::Kind::file || index.sizes.contains(entry.sha256)) continue;
    std::string source = joinPath(bundle, path);
    std::int64_t bytes = attributesOfItem(source).size;
    std::string object = joinPath(objectsFolder, entry.sha256);
    std::string temporary = object + ".tmp";
    ::unlink(temporary.c_str());
    if (!copyVerified(source, temporary, entry.sha256, bytes, false))
      throw TreeRefused(path + " does not match the bundle's signature");
    if (::rename(temporary.c_str(), object.c_str()) != 0) throw posixError(errno, object);
    index.sizes.emplace(entry.sha256, bytes);
  }
  std::string text = encodeTreeIndex(index);
  publishFile(indexFile, text);
  return {sha256Hex(text), static_cast<std::int64_t>(text.size())};
}

}  // namespace zolta
