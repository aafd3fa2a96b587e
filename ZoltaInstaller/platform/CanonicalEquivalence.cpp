/*
 * Compares two UTF-8 texts by normalizing both to NFC with ICU, after a byte comparison that
 * settles identical texts without it; when ICU reports a failure, texts that differ in bytes count
 * as different.
 */
#include "platform/CanonicalEquivalence.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace zolta {

bool canonicallyEquivalent(std::string_view first, std::string_view second) {
  if (first == second) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  auto normalized = [&](std::string_view text) {
    return nfc->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
        status);
  };
  icu::UnicodeString a = normalized(first);
  icu::UnicodeString b = normalized(second);
  return U_SUCCESS(status) && a == b;
}

}  // namespace zolta
