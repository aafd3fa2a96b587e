#pragma once

#include <optional>
#include <string>

namespace zolta {

// The parts of a URL that decide where a transfer goes, as libcurl itself parses them, so that the host a
// guard checks is the host the transfer connects to.
struct UrlOrigin {
  std::string scheme;  // as libcurl reports it (lower case)
  std::string host;
  bool hasUser = false;      // a user name is present, even an empty one
  bool hasPassword = false;  // a password is present, even an empty one
};

// The origin of `url`, or nothing when libcurl cannot parse it. Any scheme is accepted for parsing.
std::optional<UrlOrigin> curlUrlOrigin(const std::string& url);

}  // namespace zolta
