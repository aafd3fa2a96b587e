#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolta {

// The components of a URL as written (RFC 3986): nothing is normalised, scheme case is kept, dot segments
// stay, and an empty query or fragment (a bare "?" or "#") counts as present.
struct UrlComponents {
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string path;  // as written, still percent-encoded
};

// Nothing when the text is not a URL.
std::optional<UrlComponents> parseUrl(std::string_view text);

std::string percentDecode(std::string_view text);

}  // namespace zolta
