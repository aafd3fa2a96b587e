#pragma once

#include <string>

namespace zolta {

// The downloader's own guard on a URL it is handed, whatever the manifest said: scheme exactly "https",
// the vendor download host and no credentials, as libcurl itself parses the URL, so that the host checked is
// the host connected to. Throws the download failure "下载地址无效。" otherwise.
void checkDownloadSource(const std::string& url);

}  // namespace zolta
