/*
 * Reads single values from desktop entries by plain text search and runs desktop-file-validate on
 * them, reporting problems as text that a test can compare.
 */
#include "support/DesktopEntryCheck.h"

#include "support/TestSupport.h"

namespace zolta::test {

std::string valueInDesktopEntry(const std::string& text, const std::string& key) {
  // The added newline lets a key on the first line match too, while "Name" still does not match
  // inside "GenericName=".
  const std::string lines = "\n" + text;
  auto start = lines.find("\n" + key + "=");
  if (start == std::string::npos) return "(no " + key + ")";
  // Skips the newline, the key and the equals sign: for "Name", 1 + 4 + 1 = 6 characters.
  start += key.size() + 2;
  return lines.substr(start, lines.find('\n', start) - start);
}

std::string desktopEntryValue(const std::string& path, const std::string& key) {
  return exists(path) ? valueInDesktopEntry(readFileText(path), key) : "(no entry)";
}

std::string desktopEntryComplaints(const std::string& path) {
  auto validate = installedProgram("desktop-file-validate");
  if (!validate) return "desktop-file-validate is not installed (package desktop-file-utils)";
  auto result = runProgram(*validate, {path});
  std::string said = result.out + result.err;
  return result.status == 0 ? said : "status " + std::to_string(result.status) + ": " + said;
}

}  // namespace zolta::test
