#include "platform/CodeSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <vector>

#include "platform/BundleInfo.h"
#include "platform/BundleTree.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/UniqueFd.h"
#include "platform/WorkerPool.h"

namespace zolta {
namespace {

const std::string signatureFolderPath(signatureFolder);
const std::string nestedSignatureSuffix = "/" + signatureFolderPath;

SignedRecord verifySignatureFiles(const std::string& bundle, const SignatureRequirement& requirement,
                                  std::string_view trustAnchorsPem, CertificateDates dates) {
  std::string resources = readBundleFile(bundle, codeResourcesFile, defaultResourceLimits.recordBytes);
  std::string signature = readBundleFile(bundle, codeSignatureFile, codeSignatureLimit);
  SignedRecord verified = verifySignedRecord(resources, signature, requirement, trustAnchorsPem, dates);
  if (readBundleInfo(bundle).identifier != verified.record.identifier) {
    throw SignatureRefused("Info.plist names another identifier than the signature");
  }
  return verified;
}

const std::string signatureFolderPrefix = signatureFolderPath + "/";

bool isSignaturePath(const std::string& path) {
  return path == signatureFolderPath || path.starts_with(signatureFolderPrefix);
}

[[noreturn]] void refuseDifference(const ResourceMap& recorded, const ResourceMap& found) {
  auto r = recorded.begin();
  auto f = found.begin();
  while (r != recorded.end() && f != found.end() && r->first == f->first && r->second == f->second) ++r, ++f;
  if (f == found.end() || (r != recorded.end() && r->first < f->first)) {
    throw SignatureRefused(r->first + " is missing");
  }
  if (r == recorded.end() || f->first < r->first) throw SignatureRefused(f->first + " is not signed");
  throw SignatureRefused(f->first + " differs from the signed one");
}

ResourceMap withoutSignatureFolder(ResourceMap tree) {
  std::erase_if(tree, [](const auto& item) { return isSignaturePath(item.first); });
  return tree;
}

// The tree of one signed bundle (its own signature folder included) against its record, walked side by side:
// a tree of many thousand entries is not worth copying to set its signature folder apart.
void requireTreeMatches(const ResourceMap& tree, const CodeResources& record) {
  std::size_t signatureEntries = 0;
  bool same = true;
  auto recorded = record.entries.begin();
  for (const auto& item : tree) {
    if (isSignaturePath(item.first)) {
      ++signatureEntries;
    } else if (same && recorded != record.entries.end() && *recorded == item) {
      ++recorded;
    } else {
      same = false;
    }
  }
  auto isFile = [&](std::string_view path) {
    auto found = tree.find(std::string(path));
    return found != tree.end() && found->second.kind == ResourceEntry::Kind::file;
  };
  if (signatureEntries != 3 || !isFile(codeResourcesFile) || !isFile(codeSignatureFile)) {
    throw SignatureRefused("the signature folder must hold CodeResources and CodeSignature only");
  }
  if (!same || recorded != record.entries.end())
    refuseDifference(record.entries, withoutSignatureFolder(tree));
  requireLinksInside(tree);
}

bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Whether the bundle already carries a signature by this very chain over exactly `resources`. Signing it
// again would mean the same, but not the same bytes (a CMS signature carries its signing time), and a
// release made twice from one bundle must be identical.
bool alreadySignedAs(const std::string& bundle, const std::string& resources,
                     std::string_view certificateChainPem) {
  try {
    return readBundleFile(bundle, codeResourcesFile, defaultResourceLimits.recordBytes) == resources &&
           isSignedWithChain(readBundleFile(bundle, codeSignatureFile, codeSignatureLimit), resources,
                             certificateChainPem);
  } catch (const std::exception&) {
    return false;  // unsigned, or a signature that cannot be read: signed afresh
  }
}

}  // namespace

SignedRecord verifySignedRecord(std::string_view codeResources, std::string_view codeSignature,
                                const SignatureRequirement& requirement, std::string_view trustAnchorsPem,
                                CertificateDates dates) {
  if (codeResources.size() > defaultResourceLimits.recordBytes || codeSignature.size() > codeSignatureLimit) {
    throw SignatureRefused("the signature files are too large");
  }
  std::string team = verifyDetached(codeSignature, codeResources, trustAnchorsPem, dates);
  if (requirement.team && team != *requirement.team)
    throw SignatureRefused("signed by another team: " + team);
  CodeResources record = parseCodeResources(codeResources);
  if (requirement.identifier && record.identifier != *requirement.identifier) {
    throw SignatureRefused("signed as another identifier: " + record.identifier);
  }
  return {std::move(record), std::move(team)};
}

void signBundle(const std::string& bundle, const std::string& identifier,
                std::string_view certificateChainPem, std::string_view privateKeyPem,
                std::optional<std::time_t> signingTime) {
  if (identifier.empty() || identifier.size() > defaultResourceLimits.identifierBytes) {
    throw SignatureRefused("the identifier must be 1 to 255 bytes");
  }
  std::string contents = joinPath(bundle, "Contents");
  if (attributesOfItem(contents).type != FileType::directory)
    throw SignatureRefused("Contents is not a folder");

  CodeResources record{identifier, withoutSignatureFolder(scanBundleTree(bundle).entries)};
  requireLinksInside(record.entries);
  std::string resources = serializeCodeResources(record);
  if (resources.size() > defaultResourceLimits.recordBytes)
    throw SignatureRefused("the bundle is too large to sign");
  // Signed in any case, so that a key that does not belong to the certificate is refused either way.
  std::string signature = signDetached(resources, certificateChainPem, privateKeyPem, signingTime);
  if (alreadySignedAs(bundle, resources, certificateChainPem)) return;

  std::string folder = joinPath(bundle, signatureFolderPath);
  removeTreeQuietly(folder);
  if (::mkdir(folder.c_str(), 0755) != 0) throw posixError(errno, folder);
  writeNewFile(joinPath(bundle, std::string(codeResourcesFile)), resources);
  writeNewFile(joinPath(bundle, std::string(codeSignatureFile)), signature);
}

namespace {

// The signature files of a bundle (`prefix` empty) or of the nested bundle at `prefix`.
struct SignatureFiles {
  std::string prefix;
  std::string resources;
  std::string signature;
};

// Those of `bundle` and of every nested bundle that `tree` holds; nothing when one cannot be read.
std::optional<std::vector<SignatureFiles>> readSignatureFiles(const std::string& bundle,
                                                              const ScannedTree& tree) {
  std::vector<std::string> prefixes{""};
  for (const auto& [path, entry] : tree.entries) {
    if (path.ends_with(nestedSignatureSuffix))
      prefixes.push_back(path.substr(0, path.size() - nestedSignatureSuffix.size()));
  }
  std::vector<SignatureFiles> files;
  try {
    for (auto& prefix : prefixes) {
      const std::string folder = prefix.empty() ? bundle : joinPath(bundle, prefix);
      files.push_back(SignatureFiles{
          std::move(prefix), readBundleFile(folder, codeResourcesFile, defaultResourceLimits.recordBytes),
          readBundleFile(folder, codeSignatureFile, codeSignatureLimit)});
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return files;
}

// The signatures over a tree that a check of this process matched to its records, proved unchanged since
// `files` were read: the records are the bytes matched then, so what is left to prove is what the
// signatures say themselves.
void verifyUnchangedSignatures(const std::string& bundle, const SignatureRequirement& requirement,
                               std::string_view trustAnchorsPem, CertificateDates dates,
                               const std::vector<SignatureFiles>& files) {
  std::string team;
  for (const SignatureFiles& file : files) {
    const bool outer = file.prefix.empty();
    try {
      std::string signer = verifyDetached(file.signature, file.resources, trustAnchorsPem, dates);
      const std::optional<std::string>& wanted = outer ? requirement.team : std::optional<std::string>(team);
      if (wanted && signer != *wanted) throw SignatureRefused("signed by another team: " + signer);
      if (outer) team = std::move(signer);
    } catch (const std::exception& refusal) {
      if (outer) throw;
      throw SignatureRefused("nested bundle " + file.prefix + ": " + refusal.what());
    }
  }
  // The record's identifier was matched to Info.plist's, which is part of the unchanged tree.
  if (requirement.identifier) {
    const std::string identifier = readBundleInfo(bundle).identifier;
    if (identifier != *requirement.identifier)
      throw SignatureRefused("signed as another identifier: " + identifier);
  }
}

// The check itself; nothing when `earlier` is proved to stand for the tree as it is.
std::optional<ScannedTree> checkBundleSignature(const std::string& bundle,
                                                const SignatureRequirement& requirement,
                                                std::string_view trustAnchorsPem, CertificateDates dates,
                                                const ScannedTree* earlier) {
  if (earlier && earlier->matchesItsRecords) {
    // Read before the tree is proved unchanged: a change after the reading shows in the stamps.
    const auto files = readSignatureFiles(bundle, *earlier);
    if (files && treeUnchangedSince(bundle, *earlier)) {
      verifyUnchangedSignatures(bundle, requirement, trustAnchorsPem, dates, *files);
      return std::nullopt;
    }
  }
  // The record is read, its signature checked and parsed while the tree is walked (first, on this thread,
  // when no other can start).
  std::optional<SignedRecord> signatureFiles;
  std::exception_ptr signatureFailure;
  ScannedTree tree;
  std::exception_ptr treeFailure;
  {
    WorkerPool beside(1);
    beside.submit([&](unsigned) {
      try {
        signatureFiles = verifySignatureFiles(bundle, requirement, trustAnchorsPem, dates);
      } catch (...) {
        signatureFailure = std::current_exception();
      }
    });
    // A tree whose every object keeps the stamp it had when it was hashed holds the same contents: proving
    // that costs a walk with lstat instead of reading every byte again. Any difference (an object written,
    // replaced, added or removed) means reading it all again.
    try {
      tree = earlier ? rescanBundleTree(bundle, *earlier) : scanBundleTree(bundle);
    } catch (...) {
      treeFailure = std::current_exception();
    }
    beside.finish();
  }
  // A refusal of the signature files comes first, as when the two were done in turn.
  if (signatureFailure) std::rethrow_exception(signatureFailure);
  if (treeFailure) std::rethrow_exception(treeFailure);
  SignedRecord outer = std::move(*signatureFiles);
  requireTreeMatches(tree.entries, outer.record);

  // Every nested signed bundle, at any depth, checked against the part of the tree already read.
  SignatureRequirement nestedRequirement{std::nullopt, outer.team};
  for (const auto& [path, entry] : tree.entries) {
    if (!path.ends_with(nestedSignatureSuffix)) continue;
    std::string nested = path.substr(0, path.size() - nestedSignatureSuffix.size());
    try {
      SignedRecord inner =
          verifySignatureFiles(joinPath(bundle, nested), nestedRequirement, trustAnchorsPem, dates);
      requireTreeMatches(subtree(tree.entries, nested), inner.record);
    } catch (const std::exception& refusal) {
      throw SignatureRefused("nested bundle " + nested + ": " + refusal.what());
    }
  }
  tree.matchesItsRecords = true;
  return tree;
}

}  // namespace

ScannedTree verifyBundleSignature(const std::string& bundle, const SignatureRequirement& requirement,
                                  std::string_view trustAnchorsPem, CertificateDates dates,
                                  const ScannedTree* earlier) {
  std::optional<ScannedTree> checked =
      checkBundleSignature(bundle, requirement, trustAnchorsPem, dates, earlier);
  return checked ? std::move(*checked) : *earlier;
}

void requireBundleSignature(const std::string& bundle, const SignatureRequirement& requirement,
                            std::string_view trustAnchorsPem, CertificateDates dates,
                            const ScannedTree* earlier) {
  checkBundleSignature(bundle, requirement, trustAnchorsPem, dates, earlier);
}

void assessBundleExecution(const std::string& bundle, std::string_view trustAnchorsPem,
                           const ScannedTree* earlier) {
  requireBundleSignature(bundle, {}, trustAnchorsPem, CertificateDates::validNow, earlier);
  std::string executable = readBundleInfo(bundle).executable;
  if (!isPlainName(executable)) throw SignatureRefused("Info.plist names no valid CFBundleExecutable");
  std::string path = joinPath(joinPath(bundle, "Contents/MacOS"), executable);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw posixError(errno, path);
  if (!S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0) {
    throw SignatureRefused("the main executable is not an executable regular file");
  }
}

}  // namespace zolta
