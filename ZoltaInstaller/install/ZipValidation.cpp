#include "install/ZipValidation.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Error.h"
#include "platform/Utf8.h"
#include "platform/ZipReader.h"

namespace zolta {

namespace {

constexpr std::size_t maximumLinkTarget = 4095;
constexpr int maximumExpansions = 64;

constexpr std::string_view bundleName = "ZoltaNext.app";
constexpr std::string_view bundlePrefix = "ZoltaNext.app/";
constexpr std::string_view metadataFolder = "__MACOSX/";
constexpr std::string_view metadataBundlePrefix = "__MACOSX/ZoltaNext.app/";

const char* const invalidListing = "增量安装包目录无效。";
const char* const invalidPath = "增量安装包包含无效路径。";
const char* const invalidLink = "增量安装包包含无效链接。";
const char* const linkOutside = "增量安装包链接越界。";
const char* const linkLoop = "增量安装包包含循环链接。";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Pieces of `text` between slashes; empty pieces are kept only when asked for.
std::vector<std::string> split(std::string_view text, bool keepEmpty) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view piece =
        text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (keepEmpty || !piece.empty()) pieces.emplace_back(piece);
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

// The name as the file system walks it: its non-empty segments joined by single slashes, so that
// "ZoltaNext.app//Contents/x" names the same object as "ZoltaNext.app/Contents/x".
std::string segmentPath(std::string_view name) {
  std::string path;
  for (const auto& piece : split(name, false)) {
    if (!path.empty()) path += '/';
    path += piece;
  }
  return path;
}

bool isAllowedName(std::string_view name) {
  return name == bundleName || startsWith(name, bundlePrefix) || name == metadataFolder ||
         startsWith(name, metadataBundlePrefix);
}

// Two names that a case-insensitive, normalizing volume would take for one object share a key: canonical
// composition, then the default (root locale) lower-case mapping.
class NameKeys {
 public:
  NameKeys() {
    UErrorCode status = U_ZERO_ERROR;
    composition_ = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw failure(invalidListing);
  }

  std::string key(std::string_view name) const {
    // Plain ASCII is already composed and lower-cases letter by letter; most names take this way.
    bool ascii = true;
    for (const char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      std::string result(name);
      for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return result;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
    icu::UnicodeString composed = composition_->normalize(text, status);
    if (U_FAILURE(status)) throw failure(invalidPath);
    std::string result;
    composed.toLower(icu::Locale::getRoot()).toUTF8String(result);
    return result;
  }

 private:
  const icu::Normalizer2* composition_ = nullptr;
};

void checkName(const std::string& name, const NameKeys& keys, std::unordered_set<std::string>& seen) {
  const auto refuse = [] { throw failure(invalidPath); };
  if (startsWith(name, "/")) refuse();
  if (name.find('\\') != std::string::npos) refuse();
  if (name.find('\0') != std::string::npos) refuse();
  const std::vector<std::string> pieces = split(name, true);
  for (const auto& piece : pieces) {
    if (piece == "..") refuse();
  }
  for (const auto& piece : pieces) {
    if (piece == ".") refuse();
  }
  if (!isAllowedName(name)) refuse();
  if (!seen.insert(keys.key(name)).second) refuse();
}

std::string readLinkTarget(const ZipReader& reader, std::uint64_t index) {
  try {
    return reader.readContent(index, maximumLinkTarget + 1);
  } catch (const ZipReadError&) {
    rethrowAsToolFailure("unzip");
  }
}

void checkLinkTarget(const std::string& name, const std::string& target) {
  if (target.empty() || target.size() > maximumLinkTarget || !isValidUtf8(target) ||
      startsWith(target, "/") || target.find('\0') != std::string::npos ||
      target.find('\n') != std::string::npos) {
    throw failure(invalidLink);
  }
  if (!startsWith(name, bundlePrefix)) throw failure(linkOutside);
}

// Follows `name` through the recorded links as the file system would, refusing any path that climbs above
// or leaves the bundle, and any entry that needs more than the allowed number of link expansions.
void resolveInsideBundle(const std::string& name, const NameKeys& keys,
                         const std::unordered_map<std::string, std::string>& links) {
  // Pieces still to walk, last one first, so that taking the next piece and putting a link's target in
  // front are both cheap.
  std::vector<std::string> pending = split(name, false);
  std::reverse(pending.begin(), pending.end());
  // The resolved path as text, with the length it had before each of its pieces was added.
  std::string resolved;
  std::vector<std::size_t> lengths;
  std::string first;
  int expansions = 0;
  while (!pending.empty()) {
    std::string piece = std::move(pending.back());
    pending.pop_back();
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (lengths.size() < 2) throw failure(linkOutside);
      resolved.resize(lengths.back());
      lengths.pop_back();
      continue;
    }
    lengths.push_back(resolved.size());
    if (!resolved.empty()) resolved += '/';
    resolved += piece;
    if (lengths.size() == 1) first = piece;
    const auto link = links.find(keys.key(resolved));
    if (link == links.end()) continue;
    if (++expansions > maximumExpansions) throw failure(linkLoop);
    resolved.resize(lengths.back());
    lengths.pop_back();
    std::vector<std::string> target = split(link->second, false);
    pending.insert(pending.end(), target.rbegin(), target.rend());
  }
  if (lengths.empty() || first != bundleName) throw failure(linkOutside);
}

}  // namespace

std::string zipNameKey(std::string_view name) {
  static const NameKeys keys;
  return keys.key(name);
}

void validateZipPayload(const std::string& archive) {
  std::vector<ZipEntry> entries;
  std::unique_ptr<ZipReader> reader;
  try {
    reader = std::make_unique<ZipReader>(archive);
    entries = reader->entries();
  } catch (const ZipReadError&) {
    rethrowAsToolFailure("zipinfo");
  }

  // A listing is one name per line with a permission string beside it: an entry without a Unix mode, an
  // empty name or one that spans lines cannot be listed and makes the listing inconsistent.
  if (entries.empty() || entries.size() > zipEntryLimit) throw failure(invalidListing);
  for (const auto& entry : entries) {
    if (entry.kind == ZipEntryKind::unlisted || entry.name.empty() ||
        entry.name.find('\n') != std::string::npos) {
      throw failure(invalidListing);
    }
  }

  const NameKeys keys;
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, std::string> links;
  for (std::uint64_t index = 0; index < entries.size(); ++index) {
    const ZipEntry& entry = entries[index];
    checkName(entry.name, keys, seen);
    if (entry.kind != ZipEntryKind::symbolicLink) continue;
    std::string target = readLinkTarget(*reader, index);
    checkLinkTarget(entry.name, target);
    // Keyed as the walk below looks links up: by segments, like every other name it resolves.
    links.emplace(keys.key(segmentPath(entry.name)), std::move(target));
  }

  // Without links, the name checks above already keep every entry inside the bundle.
  if (links.empty()) return;
  for (const auto& entry : entries) {
    if (startsWith(entry.name, bundlePrefix)) resolveInsideBundle(entry.name, keys, links);
  }
}

}  // namespace zolta
