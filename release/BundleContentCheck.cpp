/*
 * Decides whether a bundle can be released at all, and measures it on the way. checkBundleContents
 * lists the tree once; nameProblems walks that list in memory, gathering problems as text while it
 * adds up the size. installerVerdict then reads the bundle again, writes a zip of its names into
 * the scratch folder and lets validateZipPayload judge it. Both results go into a single
 * ReleaseRefused, and the size is returned only when neither step found anything.
 */
#include "release/BundleContentCheck.h"

#include <cstdio>
#include <map>
#include <vector>

#include "install/ZipValidation.h"
#include "payload/TreeIndexFile.h"
#include "platform/BundleTree.h"
#include "platform/CodeResources.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Utf8.h"
#include "release/BundleZip.h"
#include "release/ReleaseCheck.h"

namespace zolta::release {
namespace {

// The root folder for both the keys in nameProblems and the scratch zip, whatever the folder given
// as --app is called.
constexpr const char* bundleName = "ZoltaNext.app";
// Enough to show what is wrong and the pattern of it; a build that breaks thousands of names says so.
constexpr std::size_t problemsShown = 20;

// A name as a terminal can show it: ill-formed UTF-8 as U+FFFD, control characters as escapes.
std::string shown(const std::string& name) {
  std::string text;
  // Bytes from 0x80 up must pass unchanged, as they belong to multi-byte letters. The unsigned
  // cast below sees to that: where char is signed they would be negative, count as below 0x20 and
  // be escaped.
  for (const char c : replacingInvalidUtf8(name)) {
    if (c == '\n') {
      text += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      text += escaped;
    } else {
      text += c;
    }
  }
  return text;
}

// Puts a comma wherever the digits left are a multiple of three: 1234567 gets one with 6 left and
// one with 3 left, giving 1,234,567. Values must not be negative, since a minus sign would be
// counted as a digit.
std::string numbered(std::int64_t value) {
  std::string digits = std::to_string(value), text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// Adds to `size` rather than setting it, so the caller passes a fresh one. Folders and links count
// as objects, but only files add bytes.
std::vector<std::string> nameProblems(const ScannedTree& listed, bool tree, BundleSize& size) {
  std::vector<std::string> problems;
  std::map<std::string, std::string> byKey;  // the zip validation's key of each name, to the path
  for (const auto& [path, entry] : listed.entries) {
    ++size.objects;
    const std::int64_t bytes = listed.stamps.at(path).size;
    if (entry.kind == ResourceEntry::Kind::file) size.bytes += bytes;
    if (!isValidUtf8(path)) {
      problems.push_back(shown(path) +
                         ": the name is not valid UTF-8 (shown with U+FFFD): the signature, "
                         "the zip and the tree carry UTF-8 names only; rename it");
      // A name that is not UTF-8 gets no further checks and never enters byKey; its object is
      // already counted in the size.
      continue;
    }
    if (path.find_first_of("\n\r") != std::string::npos) {
      problems.push_back(shown(path) +
                         ": the name holds a line break, which the incremental zip's listing "
                         "cannot carry; rename it");
    }
    // Spelled as writeBundleZip names the entry, with a closing slash for a folder.
    const std::string listedName =
        std::string(bundleName) + "/" + path + (entry.kind == ResourceEntry::Kind::folder ? "/" : "");
    // emplace keeps the path that came first, so three names sharing a key give two problems, each
    // naming that first path.
    if (auto [first, fresh] = byKey.emplace(zipNameKey(listedName), path); !fresh) {
      problems.push_back(shown(path) + " and " + shown(first->second) +
                         ": one name on a case-insensitive or normalizing volume (they differ only in letter "
                         "case or in how a letter is composed, like é precomposed and decomposed); rename "
                         "one of them");
    }
    if (entry.kind == ResourceEntry::Kind::link &&
        (entry.target.empty() || !isValidUtf8(entry.target) ||
         entry.target.find_first_of(std::string("\n\0", 2)) != std::string::npos)) {
      problems.push_back(
          shown(path) + " -> " + shown(entry.target) +
          ": a link's text must be UTF-8 and not empty, without line breaks; recreate the link");
    }
    if (tree && entry.kind == ResourceEntry::Kind::file && bytes > treeContentLimit) {
      problems.push_back(
          shown(path) + ": " + numbered(bytes) + " bytes, above the tree's limit of " +
          numbered(treeContentLimit) +
          " bytes per file: release with --no-tree, which publishes the image and the zip alone");
    }
  }
  // The archive lists the bundle's folder and every object in it.
  if (listed.entries.size() + 1 > zipEntryLimit) {
    problems.push_back(std::string(bundleName) + ": " +
                       numbered(static_cast<std::int64_t>(listed.entries.size()) + 1) +
                       " entries for the incremental zip, above the installer's limit of " +
                       numbered(static_cast<std::int64_t>(zipEntryLimit)) +
                       ": ship fewer, larger files (resources packed into archives the app reads)");
  }
  // requireLinksInside reports by throwing, so it adds at most one problem, and it runs only once
  // the checks above have found none.
  if (problems.empty()) {
    try {
      requireLinksInside(listed.entries);
    } catch (const SignatureRefused& refused) {
      problems.push_back(shown(refused.what()) +
                         ": every link must lead, through relative paths, to an object inside the bundle");
    }
  }
  return problems;
}

// The installer's own verdict on the bundle's names and links, as the incremental zip will list them; its
// text when it refuses them.
std::string installerVerdict(const std::string& bundle, const std::string& scratch) {
  // writeBundleZip creates the archive exclusively, so a names.zip already in the scratch folder
  // makes it fail.
  const std::string listing = joinPath(scratch, "names.zip");
  try {
    // Files go in empty, which keeps this quick for a large bundle, but links still carry their
    // target text for the validation to judge.
    writeBundleZip(bundle, bundleName, listing, std::nullopt, ZipContents::names);
    validateZipPayload(listing);
  } catch (const Error& refused) {
    // A system error says nothing about the bundle's names, so it travels on instead of becoming a
    // verdict.
    if (refused.domain() == posixErrorDomain) throw;
    return "the installer would refuse the archive: " + refused.description();
  } catch (const std::runtime_error& unlisted) {
    // libzip refused a name it cannot store: the release's own zip could not carry it either.
    return "the incremental zip cannot hold it: " + shown(unlisted.what());
  }
  // Empty text means accepted; the caller tests for it.
  return {};
}

}  // namespace

BundleSize checkBundleContents(const std::string& bundle, bool tree, const std::string& scratch) {
  ScannedTree listed;
  try {
    listed = listBundleTree(bundle);
  } catch (const SignatureRefused& refused) {
    // Without a listing there is nothing to check further, so this refusal stands alone.
    throw ReleaseRefused("--app " + bundle + ": " + shown(refused.what()) +
                         ": a bundle holds only files, folders and links, at most 500,000 objects, paths of "
                         "at most 4,096 bytes and 128 levels");
  }
  BundleSize size;
  std::vector<std::string> problems = nameProblems(listed, tree, size);
  // Asked even when problems were found, so one run shows both answers.
  const std::string verdict = installerVerdict(bundle, scratch);
  if (problems.empty() && verdict.empty()) return size;
  std::string text = "--app " + bundle + ": ";
  if (problems.empty()) {
    text += "the incremental zip would list names or links that the installer refuses";
  } else {
    text += std::to_string(problems.size()) + (problems.size() == 1 ? " object" : " objects") +
            " the release cannot carry:";
    // With 25 problems, 20 are listed and the line after them says 5 more; the count in the
    // heading stays 25.
    for (std::size_t i = 0; i < problems.size() && i < problemsShown; ++i) text += "\n  " + problems[i];
    if (problems.size() > problemsShown)
      text += "\n  and " + std::to_string(problems.size() - problemsShown) + " more";
  }
  if (!verdict.empty()) text += "\n  " + verdict;
  throw ReleaseRefused(text);
}

}  // namespace zolta::release
