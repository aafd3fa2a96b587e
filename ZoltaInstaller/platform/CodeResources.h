#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zolta {

// A bundle signature that does not hold: the text says which rule broke (for the signing tool's messages).
class SignatureRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One object of a bundle as the signature records it.
struct ResourceEntry {
  enum class Kind { file, folder, link };
  Kind kind = Kind::file;
  std::string sha256;       // files: 64 lower-case hexadecimal digits of the contents
  bool executable = false;  // files: whether any execute permission bit is set
  std::string target;       // links: the link's text, as stored

  bool operator==(const ResourceEntry&) const = default;
};

// Objects by path relative to the bundle folder ("Contents", "Contents/Info.plist", ...), components joined
// by
// "/"; the bundle folder itself has no entry.
using ResourceMap = std::map<std::string, ResourceEntry>;

// The record `Contents/_CodeSignature/CodeResources`: the signed identifier and every object of the bundle
// except the signature folder itself. Its JSON form:
//   {"entries":{"Contents":{"type":"folder"},
//               "Contents/Info.plist":{"executable":false,"sha256":"…","type":"file"},
//               "Contents/Resources/current":{"target":"v2","type":"link"}, …},
//    "identifier":"com.example.app"}
struct CodeResources {
  std::string identifier;
  ResourceMap entries;
};

// Bounds that keep a hostile record from costing unbounded memory or time. Bundles beyond them cannot be
// signed either, so a vendor never makes a signature that verification would refuse.
struct ResourceLimits {
  std::size_t recordBytes = 64 * 1024 * 1024;
  std::size_t entries = 500'000;
  std::size_t pathBytes = 4096;
  std::size_t pathComponents = 128;
  std::size_t linkTargetBytes = 4096;
  std::size_t identifierBytes = 255;
};

inline constexpr ResourceLimits defaultResourceLimits{};

// The path of the signature folder inside a bundle, and the two files it holds.
inline constexpr std::string_view signatureFolder = "Contents/_CodeSignature";
inline constexpr std::string_view codeResourcesFile = "Contents/_CodeSignature/CodeResources";
inline constexpr std::string_view codeSignatureFile = "Contents/_CodeSignature/CodeSignature";

// The canonical JSON bytes of a record (keys sorted, no white space). SignatureRefused when a name or link
// text is not valid UTF-8, which the format cannot carry.
std::string serializeCodeResources(const CodeResources& record);

// Reads a record within `limits`: exactly the two keys, entries of the three kinds with exactly their own
// fields, relative paths without empty, "." or ".." components, nothing inside the signature folder, no
// duplicate key. Refused with SignatureRefused otherwise; the text is never held in a generic JSON tree.
CodeResources parseCodeResources(std::string_view text, const ResourceLimits& limits = defaultResourceLimits);

// Whether `path` is a relative path that names something inside a bundle: not empty, no leading or trailing
// "/", no empty, "." or ".." component.
bool isBundleRelativePath(std::string_view path);

}  // namespace zolta
