/*
 * Has libcurl split a URL and keeps the scheme, the host and whether a user name or password is
 * present, not their text. A URL without a scheme or host yields nothing.
 */
#include "platform/CurlUrl.h"

#include <curl/curl.h>

#include <memory>

namespace zolta {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The text of one part; nothing when the part is absent.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  // The returned text belongs to the caller, so it is copied and then released with curl_free.
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

std::optional<UrlOrigin> curlUrlOrigin(const std::string& url) {
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return UrlOrigin{*scheme, *host, part(handle.get(), CURLUPART_USER).has_value(),
                   part(handle.get(), CURLUPART_PASSWORD).has_value()};
}

}  // namespace zolta
