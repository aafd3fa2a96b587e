/*
 * Cuts published texts into pieces by moving the front of the caller's view forward, so a parser
 * walks the text once without copying it. A piece that breaks a rule ends in `refuse`, which
 * throws, so a returned value has passed its check. The pieces point into the caller's text, which
 * must outlive them.
 */
#include "payload/IndexText.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "payload/OriginPolicy.h"
#include "payload/TreeIndexFile.h"
#include "platform/Zstd.h"

namespace zolta {

void IndexText::refuse(std::string_view why) const {
  throw TreeRefused(std::string(what) + ": " + std::string(why));
}

std::int64_t IndexText::number(std::string_view text, std::int64_t limit) const {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" fails on `end`; "007" fails
  // on its leading zero, while "0" passes.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text[0] == '0') || value < 0 || value > limit) {
    refuse("bad number");
  }
  return value;
}

std::string_view takeUntil(std::string_view& text, char separator) {
  auto at = text.find(separator);
  std::string_view piece = text.substr(0, at);
  // Without a separator `at` is npos, and npos + 1 would wrap to 0 and leave `text` as it was.
  text.remove_prefix(at == std::string_view::npos ? text.size() : at + 1);
  return piece;
}

std::string_view IndexText::takeLine(std::string_view& text) const {
  if (text.find('\n') == std::string_view::npos) refuse("unterminated line");
  return takeUntil(text, '\n');
}

std::string_view IndexText::takeBytes(std::string_view& text, std::int64_t count) const {
  // A negative count becomes a huge unsigned one and is refused here too.
  if (static_cast<std::uint64_t>(count) > text.size()) refuse("truncated");
  std::string_view bytes = text.substr(0, static_cast<std::size_t>(count));
  text.remove_prefix(static_cast<std::size_t>(count));
  return bytes;
}

std::string_view IndexText::digest(std::string_view text) const {
  if (!isLowerHexDigest(std::string(text))) refuse("bad digest");
  return text;
}

std::string IndexText::decompress(std::string_view file, std::int64_t limit) const {
  auto size = zstdContentSize(file);
  // Checked before the buffer is allocated, so `limit` bounds the memory.
  if (!size || *size > limit) refuse("not of this format");
  std::string text(static_cast<std::size_t>(*size), '\0');
  try {
    std::size_t offset = 0;
    zstdDecompress(
        [&](char* buffer, std::size_t length) {
          std::size_t count = std::min(length, file.size() - offset);
          std::copy_n(file.data() + offset, count, buffer);
          offset += count;
          return count;
        },
        text, {}, [](std::string_view) {});
  } catch (const ZstdRefused& refusal) {
    refuse(refusal.what());
  }
  return text;
}

}  // namespace zolta
