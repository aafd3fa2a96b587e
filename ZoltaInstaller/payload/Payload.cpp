/*
 * Reads the manifest in two stages. Decoding checks the JSON's shape and throws the library's
 * exceptions for the main fields and the incremental archive, but drops a faulty tree key, or just
 * its index patches or packs, without an error. The rules on origin, digest and size come
 * afterwards: `validate` throws for the main download and the archive, while `treeUsable` answers
 * for the differential update. A decoded payload is therefore unproven until those two have been
 * asked.
 */
#include "payload/Payload.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "BuildSettings.h"
#include "payload/OriginPolicy.h"
#include "payload/TreeIndexFile.h"
#include "payload/TreePackFile.h"
#include "payload/UrlComponents.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace zolta {

namespace {

using nlohmann::json;

// Throws a json exception, so the decoders of the optional parts catch it with the library's own
// errors, while for the main fields it reaches the caller of `decode`.
const json& requiredKey(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end())
    throw json::out_of_range::create(403, std::string("key '") + key + "' not found", &object);
  return *found;
}

std::string stringField(const json& object, const char* key) {
  const json& value = requiredKey(object, key);
  if (!value.is_string()) {
    throw json::type_error::create(
        302, std::string("type must be string for key '") + key + "', but is " + value.type_name(), &value);
  }
  return value.get<std::string>();
}

// JSON integers only: 2000000.0 or "2000000" are refused, and so is a number beyond a signed 64-bit value.
std::int64_t integerField(const json& object, const char* key) {
  const json& value = requiredKey(object, key);
  // The library keeps large positive integers as unsigned; 9223372036854775808 would turn negative
  // in the conversion below, so it is refused first.
  bool fits =
      value.is_number_integer() &&
      !(value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) {
    throw json::type_error::create(
        302, std::string("type must be a 64-bit integer for key '") + key + "', but is " + value.type_name(),
        &value);
  }
  return value.get<std::int64_t>();
}

std::string urlField(const json& object, const char* key) {
  std::string text = stringField(object, key);
  // Proves that the text parses as a URL, not that its origin is allowed: `validate` and
  // `treeUsable` check that later.
  if (!parseUrl(text)) {
    throw json::other_error::create(501, std::string("value of key '") + key + "' is not a valid URL",
                                    &object);
  }
  return text;
}

// The last path extension removed from a URL written without query or fragment.
std::string deletingPathExtension(const std::string& url) {
  std::string text = url;
  bool trailingSlash = text.size() > 1 && text.back() == '/';
  if (trailingSlash) text.pop_back();
  auto slash = text.find_last_of('/');
  auto dot = text.find_last_of('.');
  // The dot must lie in the last segment and not begin it: "/files/App.zip" becomes "/files/App",
  // while "/v1.2/App" and "/files/.zip" stay whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) text.erase(dot);
  if (trailingSlash) text += '/';
  return text;
}

bool mainRulesHold(const Payload& payload) {
  if (!followsOriginRules(payload.url)) return false;
  if (!isLowerHexDigest(payload.sha256)) return false;
  // Both bounds are inclusive, so 1,000,000 and 12,000,000,000 bytes are just outside.
  if (payload.bytes < 1'000'001 || payload.bytes > 11'999'999'999) return false;
  return payload.team == zoltaTeam;
}

bool incrementalRulesHold(const Payload& payload, const IncrementalArchive& archive) {
  // The URL must equal the one derived from the main download, such as ".../App-Update.zip" for
  // ".../App.zip". It needs no origin check of its own as long as the main rules were tested
  // first.
  if (archive.url != deletingPathExtension(payload.url) + "-Update.zip") return false;
  if (!isLowerHexDigest(archive.sha256)) return false;
  return archive.bytes >= 1 && archive.bytes <= 11'999'999'999;
}

// Versioned: an index or store of another form gets another key, which installers that do not know it ignore.
constexpr const char* treeKey = "tree2";

bool isIndexSize(std::int64_t bytes) {
  return bytes >= 1 && bytes <= treeIndexLimit;
}

// The index patches are a shortcut within the key: any fault of their shape leaves the index to be fetched
// itself, and the rest of the key stands.
std::optional<TreeIndexPatches> decodeIndexPatches(const json& tree) {
  auto found = tree.find("indexPatches");
  if (found == tree.end() || !found->is_object()) return std::nullopt;
  try {
    TreeIndexPatches patches{stringField(*found, "sha256"), integerField(*found, "bytes"), {}};
    if (!isLowerHexDigest(patches.sha256) || !isIndexSize(patches.bytes)) return std::nullopt;
    auto from = found->find("from");
    if (from == found->end() || !from->is_object()) return std::nullopt;
    for (const auto& [base, size] : from->items()) {
      if (!isLowerHexDigest(base) || !size.is_number_integer()) return std::nullopt;
      const auto bytes = size.get<std::int64_t>();
      // An unsigned number beyond the signed range has become negative in the conversion above, so
      // the lower bound refuses it.
      if (!isIndexSize(bytes)) return std::nullopt;
      patches.from.emplace(base, bytes);
    }
    return patches;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The packs are a shortcut within the key as well: any fault of their shape leaves every content to be
// fetched on its own.
std::map<std::string, TreePack> decodePacks(const json& tree) {
  // Filled entry by entry but returned only when all of them pass: one bad pack yields an empty
  // map, not a partial one. The origin of the pack URLs is left to `treeUsable`.
  std::map<std::string, TreePack> packs;
  auto found = tree.find("packs");
  if (found == tree.end() || !found->is_object()) return {};
  try {
    for (const auto& [record, entry] : found->items()) {
      if (!isLowerHexDigest(record) || !entry.is_object()) return {};
      TreePack pack{urlField(entry, "url"), integerField(entry, "bytes"), stringField(entry, "tableSha256"),
                    integerField(entry, "tableBytes")};
      // The table is counted within the pack's bytes, so a pack smaller than its table is refused.
      if (!isLowerHexDigest(pack.tableSha256) || pack.tableBytes < 1 ||
          pack.tableBytes > treePackTableLimit || pack.bytes < pack.tableBytes ||
          pack.bytes > 2 * treeContentLimit)
        return {};
      packs.emplace(record, std::move(pack));
    }
  } catch (const json::exception&) {
    return {};
  }
  return packs;
}

// The differential update's key is optional for installers that do not know it and for this one: a key of
// the wrong shape turns the differential update off instead of refusing the whole manifest.
std::optional<TreeSource> decodeTreeSource(const json& document) {
  auto found = document.find(treeKey);
  if (found == document.end() || !found->is_object()) return std::nullopt;
  try {
    // A missing or mistyped field among these five throws and drops the tree as a whole, whereas
    // the last two decoders answer faults with an empty value. The form of the digest and the
    // range of `bytes` are not checked here.
    return TreeSource{
        urlField(*found, "url"),     stringField(*found, "sha256"), integerField(*found, "bytes"),
        urlField(*found, "objects"), urlField(*found, "patches"),   decodeIndexPatches(*found),
        decodePacks(*found)};
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Text that is not JSON throws from the parser. The result has the right shape but has not passed
// `validate`.
Payload Payload::decode(std::string_view text) {
  json document = json::parse(text);
  if (!document.is_object()) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + document.type_name(),
                                   &document);
  }
  Payload payload{urlField(document, "url"),
                  stringField(document, "sha256"),
                  integerField(document, "bytes"),
                  stringField(document, "team"),
                  std::nullopt,
                  std::nullopt};
  // An explicit null counts as an absent archive; another value that is no object refuses the
  // manifest.
  if (auto archive = document.find("incrementalArchive"); archive != document.end() && !archive->is_null()) {
    if (!archive->is_object()) {
      throw json::type_error::create(
          302,
          std::string("type must be object for key 'incrementalArchive', but is ") + archive->type_name(),
          &*archive);
    }
    payload.incrementalArchive = IncrementalArchive{
        urlField(*archive, "url"), stringField(*archive, "sha256"), integerField(*archive, "bytes")};
  }
  payload.tree = decodeTreeSource(document);
  return payload;
}

std::string Payload::encode() const {
  // The ordered variant writes keys as they are inserted, so equal payloads give equal text.
  // Absent optional parts are left out, which `decode` reads back as absent.
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["url"] = url;
  document["sha256"] = sha256;
  document["bytes"] = bytes;
  document["team"] = team;
  if (incrementalArchive) {
    document["incrementalArchive"] = {{"url", incrementalArchive->url},
                                      {"sha256", incrementalArchive->sha256},
                                      {"bytes", incrementalArchive->bytes}};
  }
  if (tree) {
    document[treeKey] = {{"url", tree->url},
                         {"sha256", tree->sha256},
                         {"bytes", tree->bytes},
                         {"objects", tree->objects},
                         {"patches", tree->patches}};
    if (tree->indexPatches) {
      // Made an object up front, so that an empty map is written as {} and not as null, which
      // `decodeIndexPatches` would refuse.
      nlohmann::ordered_json from = nlohmann::ordered_json::object();
      for (const auto& [base, size] : tree->indexPatches->from) from[base] = size;
      document[treeKey]["indexPatches"] = {
          {"sha256", tree->indexPatches->sha256}, {"bytes", tree->indexPatches->bytes}, {"from", from}};
    }
    if (!tree->packs.empty()) {
      nlohmann::ordered_json packs = nlohmann::ordered_json::object();
      for (const auto& [record, pack] : tree->packs) {
        packs[record] = {{"url", pack.url},
                         {"bytes", pack.bytes},
                         {"tableSha256", pack.tableSha256},
                         {"tableBytes", pack.tableBytes}};
      }
      document[treeKey]["packs"] = packs;
    }
  }
  return document.dump();
}

// Answers false instead of throwing, so a bad tree need not stop the other downloads. One pack
// with a foreign origin makes the whole tree unusable; no packs at all pass. The index patches
// carry no URL and were checked while decoding.
bool Payload::treeUsable() const {
  return tree && followsOriginRules(tree->url) && followsOriginRules(tree->objects) &&
         followsOriginRules(tree->patches) && isLowerHexDigest(tree->sha256) && tree->bytes >= 1 &&
         tree->bytes <= treeIndexLimit &&
         std::all_of(tree->packs.begin(), tree->packs.end(),
                     [](const auto& pack) { return followsOriginRules(pack.second.url); });
}

namespace {

// The folder may come with or without its trailing slash; either way one slash separates it from
// the name.
std::string below(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

}  // namespace

std::string TreeSource::objectUrl(const std::string& contents) const {
  return below(objects, contents);
}

std::string TreeSource::patchUrl(const std::string& base, const std::string& target) const {
  return below(patches, base + "-" + target);
}

// The main rules come first because the archive's URL is compared with one derived from the main
// URL. The tree is not looked at, so a faulty one does not refuse the manifest.
void Payload::validate() const {
  if (!mainRulesHold(*this)) throw failure("安装配置无效，请从官网下载新版安装器。");
  if (incrementalArchive && !incrementalRulesHold(*this, *incrementalArchive)) {
    throw failure("增量安装配置无效，请重新检查更新。");
  }
}

namespace {

constexpr const char* manifestMissing = "安装配置缺失，请从官网下载新版安装器。";

}  // namespace

Payload loadPayload(const std::string& path) {
  std::string content;
  try {
    content = readFile(path);
  } catch (const Error& error) {
    // ENOTDIR means that a parent in the path is not a folder, so the manifest is as absent as
    // with ENOENT. Other errors, such as denied access, go on unchanged.
    if (error.domain() == posixErrorDomain && (error.code() == ENOENT || error.code() == ENOTDIR)) {
      throw failure(manifestMissing);
    }
    throw;
  }
  return Payload::decode(content);
}

Payload loadBundledPayload(const std::optional<std::string>& resources) {
  // No resources folder is reported with the same message as a missing manifest in it.
  if (!resources) throw failure(manifestMissing);
  return loadPayload(joinPath(*resources, "payload.json"));
}

Payload loadPayload() {
  return loadBundledPayload(resourcesFolder());
}

}  // namespace zolta
