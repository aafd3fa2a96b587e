#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "platform/TransferTimeouts.h"

namespace zolta {

// Initialises libcurl once per process; throws std::bad_alloc when it cannot.
void initializeCurlOnce();

// Sets up `easy` as every download of the installer is made, like the curl command line with
//   --fail --location --max-redirs 3 --proto =https --proto-redir =https --connect-timeout 15
//   --speed-limit 1 --speed-time 30 --continue-at <resumeFrom> URL
// with peer and host verification against `caBundle` (PEM roots; empty: the system's store). The caller sets
// where the body goes. False when libcurl refused an option.
bool configureDownload(CURL* easy, const std::string& url, const std::string& caBundle,
                       const TransferTimeouts& timeouts, std::int64_t resumeFrom);

}  // namespace zolta
