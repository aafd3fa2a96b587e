/*
 * Cuts each entry at its first equals sign, so A=b=c gives the value b=c, and relies on emplace
 * leaving a name that is already present unchanged.
 */
#include "platform/Environment.h"

#include <cstring>

extern char** environ;

namespace zolta {

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    environment.emplace(std::string(*entry, static_cast<std::size_t>(equals - *entry)),
                        std::string(equals + 1));
  }
  return environment;
}

}  // namespace zolta
