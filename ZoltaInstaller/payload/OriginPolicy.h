#pragma once

#include <string>

namespace zolta {

// The origin rules every URL of the manifest obeys: scheme exactly "https", the vendor download host, no
// user or password, no query or fragment (a bare "?" or "#" counts), a percent-decoded path below
// "/downloads/files/" (a trailing slash removed first) and no "." or ".." segment in it.
bool followsOriginRules(const std::string& url);

// Exactly 64 lower-case hexadecimal digits: the form of every digest the manifest names.
bool isLowerHexDigest(const std::string& text);

}  // namespace zolta
