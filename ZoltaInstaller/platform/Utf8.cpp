/*
 * Checks text one code point at a time with ICU, and repairs it by a round trip through UTF-16
 * only when that check fails, so well-formed text is returned byte for byte.
 */
#include "platform/Utf8.h"

#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zolta {

bool isValidUtf8(std::string_view bytes) {
  const auto* text = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  if (bytes.size() != static_cast<std::size_t>(length)) return false;
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 character;
    U8_NEXT(text, offset, length, character);
    // U8_NEXT steps past the sequence and yields a negative value for an ill-formed one, such as a
    // lone 0x80.
    if (character < 0) return false;
  }
  return true;
}

std::string replacingInvalidUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string result;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())))
      .toUTF8String(result);
  return result;
}

}  // namespace zolta
