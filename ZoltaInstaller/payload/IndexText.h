#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolta {

// Strict readers of the line-based texts the release publishes (the tree index, a pack's table). Each
// refuses with TreeRefused, its message starting with `what` ("tree index", "tree pack").
struct IndexText {
  std::string_view what;

  // One decimal number without sign or leading zeros, within `limit`.
  std::int64_t number(std::string_view text, std::int64_t limit) const;
  // The next line without its line feed; the rest of `text` after it. A last line without one is refused.
  std::string_view takeLine(std::string_view& text) const;
  // The next `count` bytes of `text`.
  std::string_view takeBytes(std::string_view& text, std::int64_t count) const;
  // The text of the one zstd frame `file`, which must declare its size, at most `limit` bytes.
  std::string decompress(std::string_view file, std::int64_t limit) const;
  // A SHA-256 in lower-case hexadecimal.
  std::string_view digest(std::string_view text) const;
  [[noreturn]] void refuse(std::string_view why) const;
};

// The next piece of `text` up to `separator` (which is dropped), or all of it.
std::string_view takeUntil(std::string_view& text, char separator);

// What a compressed object or a patch of `bytes` bytes may take at most: zstd's own bound for data that
// does not compress, and a little more.
inline std::int64_t compressedLimit(std::int64_t bytes) {
  return bytes + bytes / 128 + 1024;
}

}  // namespace zolta
