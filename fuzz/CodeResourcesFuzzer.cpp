// parseCodeResources on arbitrary record text, with the default limits and with tight ones.
#include <optional>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "platform/CodeResources.h"

namespace {

using zolta::CodeResources;
using zolta::ResourceLimits;

constexpr ResourceLimits tightLimits{.recordBytes = 2048,
                                     .entries = 8,
                                     .pathBytes = 64,
                                     .pathComponents = 4,
                                     .linkTargetBytes = 64,
                                     .identifierBytes = 16};

std::optional<CodeResources> parsed(std::string_view text, const ResourceLimits& limits) {
  try {
    return zolta::parseCodeResources(text, limits);
  } catch (const zolta::SignatureRefused&) {
    return std::nullopt;
  }
}

// Every accepted record stays within its limits and names only objects inside the bundle.
void checkAccepted(const CodeResources& record, const ResourceLimits& limits) {
  ZOLTA_FUZZ_CHECK(!record.identifier.empty() && record.identifier.size() <= limits.identifierBytes);
  ZOLTA_FUZZ_CHECK(record.entries.size() <= limits.entries);
  for (const auto& [path, entry] : record.entries) {
    ZOLTA_FUZZ_CHECK(zolta::isBundleRelativePath(path) && path.size() <= limits.pathBytes);
    ZOLTA_FUZZ_CHECK(path != zolta::signatureFolder &&
                     !path.starts_with(std::string(zolta::signatureFolder) + "/"));
    if (entry.kind == zolta::ResourceEntry::Kind::link) {
      ZOLTA_FUZZ_CHECK(!entry.target.empty() && entry.target.size() <= limits.linkTargetBytes);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = zolta::fuzz::asText(data, size);
  std::optional<CodeResources> record = parsed(text, zolta::defaultResourceLimits);
  std::optional<CodeResources> tight = parsed(text, tightLimits);
  // Tighter limits only ever refuse more.
  ZOLTA_FUZZ_CHECK(!tight ||
                   (record && tight->identifier == record->identifier && tight->entries == record->entries));
  if (!record) return 0;
  checkAccepted(*record, zolta::defaultResourceLimits);
  if (tight) checkAccepted(*tight, tightLimits);
  // The canonical form of an accepted record reads back as the same record.
  std::optional<CodeResources> reread =
      parsed(zolta::serializeCodeResources(*record), zolta::defaultResourceLimits);
  ZOLTA_FUZZ_CHECK(reread && reread->identifier == record->identifier && reread->entries == record->entries);
  return 0;
}
