/*
 * Takes the record's path from the first source that yields one, then writes the pid and
 * environment there through a temporary file.
 */
#include "Record.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Files.h"

extern char** environ;

namespace zolta::sample {

std::optional<std::string> recordPath(const std::optional<std::string>& argument, const std::string& bundle) {
  if (argument) return argument;
  // An empty variable counts as unset, so the search goes on to the bundle's file.
  if (const char* variable = std::getenv("SAMPLE_CLIENT_RECORD"); variable != nullptr && *variable != '\0') {
    return std::string(variable);
  }
  if (bundle.empty()) return std::nullopt;
  try {
    std::string path = readFile(joinPath(bundle, "Contents/Resources/record-path"));
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    // A file holding only line ends leaves an empty path, which counts as none, as does an
    // exception while reading.
    if (!path.empty()) return path;
  } catch (...) {
  }
  return std::nullopt;
}

void writeRecord(const std::string& path) {
  std::string text = "pid=" + std::to_string(::getpid()) + "\n";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    text += std::string(*entry) + "\n";
  // Lies beside the target, so the rename replaces an older record in one step.
  std::string temporary = path + ".writing";
  if (FILE* file = std::fopen(temporary.c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    std::rename(temporary.c_str(), path.c_str());
  }
}

}  // namespace zolta::sample
