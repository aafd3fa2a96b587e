#pragma once

#include <map>
#include <string>

namespace zolta {

// The process environment as a map from name to value. Entries without "=" are skipped; for a name given
// twice the first entry counts, as getenv sees it.
std::map<std::string, std::string> processEnvironment();

}  // namespace zolta
