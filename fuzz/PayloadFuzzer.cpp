// Payload::decode and validate() on arbitrary payload.json text.
#include <nlohmann/json.hpp>

#include "BuildSettings.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "payload/Payload.h"
#include "platform/Error.h"

namespace {

using zolta::Payload;

// Turns validate's exception into a verdict. The refusal must carry the installer's own domain,
// and an exception of another type passes through as a crash.
bool isValid(const Payload& payload) {
  try {
    payload.validate();
    return true;
  } catch (const zolta::Error& error) {
    ZOLTA_FUZZ_CHECK(error.domain() == zolta::installerErrorDomain);
    return false;
  }
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits; capitals are not accepted.
bool isLowerHex(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Payload payload;
  try {
    // Only the JSON library's exceptions count as a refusal here. The second decode stands outside
    // the try, so encoded text that cannot be read back is a crash.
    payload = Payload::decode(zolta::fuzz::asText(data, size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  // What decode read, encode writes back, and the policy's verdict does not change on the way.
  Payload reread = Payload::decode(payload.encode());
  ZOLTA_FUZZ_CHECK(reread == payload);
  bool valid = isValid(payload);
  ZOLTA_FUZZ_CHECK(isValid(reread) == valid);
  if (valid) {
    ZOLTA_FUZZ_CHECK(payload.url.starts_with("https:"));
    ZOLTA_FUZZ_CHECK(isLowerHex(payload.sha256));
    // Both bounds are exclusive: 1'000'000 is too small, 1'000'001 passes.
    ZOLTA_FUZZ_CHECK(payload.bytes > 1'000'000 && payload.bytes < 12'000'000'000);
    ZOLTA_FUZZ_CHECK(payload.team == zolta::zoltaTeam);
    // The archive is optional, so its rules apply only when the manifest names one.
    if (payload.incrementalArchive) {
      ZOLTA_FUZZ_CHECK(payload.incrementalArchive->url.ends_with("-Update.zip"));
      ZOLTA_FUZZ_CHECK(isLowerHex(payload.incrementalArchive->sha256));
      ZOLTA_FUZZ_CHECK(payload.incrementalArchive->bytes >= 1);
    }
  }
  return 0;
}
