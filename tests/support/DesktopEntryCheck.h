#pragma once

#include <string>

namespace zolta::test {

// The value of `key` in the text of a desktop entry as written (escapes kept); "(no KEY)" when it has none.
std::string valueInDesktopEntry(const std::string& text, const std::string& key);

// The same of the entry at `path`; "(no entry)" when there is none.
std::string desktopEntryValue(const std::string& path, const std::string& key);

// What desktop-file-validate says against the entry at `path`; empty when it accepts it silently.
std::string desktopEntryComplaints(const std::string& path);

}  // namespace zolta::test
