/*
 * Splits a URL into owned strings with uriparser and, as a separate step, decodes percent escapes.
 * The parser's ranges point into the caller's text, so each is copied out; components stay encoded
 * until a caller passes them to percentDecode.
 */
#include "payload/UrlComponents.h"

#include <uriparser/Uri.h>

namespace zolta {

namespace {

std::optional<std::string> rangeText(const UriTextRangeA& range) {
  // A null start marks an absent component; an empty one has equal non-null ends and yields an
  // empty string.
  if (range.first == nullptr) return std::nullopt;
  return std::string(range.first, range.afterLast);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<UrlComponents> parseUrl(std::string_view text) {
  UriUriA uri;
  const char* error = nullptr;
  if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error) != URI_SUCCESS) {
    return std::nullopt;
  }
  UrlComponents components;
  components.scheme = rangeText(uri.scheme);
  components.host = rangeText(uri.hostText);
  if (auto userInfo = rangeText(uri.userInfo)) {
    // Only the first colon splits: "a:b:c" gives user "a" and password "b:c", "a:" an empty
    // password, "a" none.
    auto colon = userInfo->find(':');
    components.user = userInfo->substr(0, colon);
    if (colon != std::string::npos) components.password = userInfo->substr(colon + 1);
  }
  components.query = rangeText(uri.query);
  components.fragment = rangeText(uri.fragment);
  // uriparser leaves absolutePath false when there is a host, so the host also implies the leading
  // slash.
  if (uri.absolutePath || components.host) components.path.push_back('/');
  for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next) {
    components.path.append(segment->text.first, segment->text.afterLast);
    if (segment->next != nullptr) components.path += '/';
  }
  uriFreeUriMembersA(&uri);
  return components;
}

std::string percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A malformed or cut-off escape, such as "%zz" or a final "%4", is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        // Skipping both digits keeps decoding to one pass: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    decoded += text[i];
  }
  return decoded;
}

}  // namespace zolta
