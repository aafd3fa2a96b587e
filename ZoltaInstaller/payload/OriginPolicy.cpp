/*
 * Tests a URL by parsing it and comparing its parts, with the path decoded before its prefix and
 * segments are looked at, so an escaped "%2e%2e" counts as "..".
 */
#include "payload/OriginPolicy.h"

#include <string_view>

#include "BuildSettings.h"
#include "payload/UrlComponents.h"

namespace zolta {

namespace {

bool hasDotSegment(const std::string& path) {
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    // Whole pieces are compared: "/a/../b" gives "", "a", ".." and "b" and is caught, while "..a"
    // passes.
    std::string_view piece(path.data() + start, (slash == std::string::npos ? path.size() : slash) - start);
    if (piece == "." || piece == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

bool followsOriginRules(const std::string& text) {
  auto url = parseUrl(text);
  if (!url) return false;
  if (url->scheme != "https") return false;
  if (url->host != zoltaDownloadHost) return false;
  if (url->user || url->password || url->query || url->fragment) return false;
  std::string path = percentDecode(url->path);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/downloads/files/" itself has lost its slash by now and fails, so something must follow the
  // prefix.
  if (!path.starts_with("/downloads/files/")) return false;
  // A decoded "." or ".." would leave the prefix as soon as the server normalises the path.
  return !hasDotSegment(path);
}

bool isLowerHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace zolta
