#include "payload/DownloadGuard.h"

#include "BuildSettings.h"
#include "platform/CurlUrl.h"
#include "platform/Error.h"

namespace zolta {

void checkDownloadSource(const std::string& url) {
  auto origin = curlUrlOrigin(url);
  // libcurl reports the scheme in lower case; the scheme as written must be exactly "https" as well.
  if (!origin || url.rfind("https:", 0) != 0 || origin->scheme != "https" ||
      origin->host != zoltaDownloadHost || origin->hasUser || origin->hasPassword) {
    throw downloadError("下载地址无效。");
  }
}

}  // namespace zolta
