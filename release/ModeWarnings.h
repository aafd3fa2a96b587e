#pragma once

#include <string>
#include <vector>

namespace zolta::release {

// What the vendor should hear about the modes in the application: files and folders writable by group or
// others, and set-id bits. The installer never installs them (only a file's execute bit is signed), so a
// release built under a loose umask installs the same; the warning says the build gave them. One English
// line per object, naming it relative to `bundle`, in path order.
std::vector<std::string> modeWarnings(const std::string& bundle);

}  // namespace zolta::release
