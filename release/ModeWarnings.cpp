/*
 * Walks the bundle and returns a line of text for each file or folder below it that group or
 * others may write or that has set-id bits, giving its mode and the mode an installed copy gets.
 */
#include "release/ModeWarnings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/InstalledModes.h"

namespace zolta::release {

std::vector<std::string> modeWarnings(const std::string& bundle) {
  namespace fs = std::filesystem;
  std::vector<std::string> warnings;
  std::error_code error;
  // On an error symlink_status gives a type that is not a folder, so a missing bundle yields an
  // empty list instead of an exception.
  if (!fs::is_directory(fs::symlink_status(bundle, error))) return warnings;  // the release refuses it
  // Links are not followed: their own modes mean nothing, and what they name is listed where it lies.
  for (const auto& item : fs::recursive_directory_iterator(bundle)) {
    struct stat status {};
    if (::lstat(item.path().c_str(), &status) != 0 || S_ISLNK(status.st_mode)) continue;
    // Mode 0775 contains the group's write bit 0020 and is listed; 0755 has neither write bit and
    // is listed just when set-id bits are present.
    const bool othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool setId = (status.st_mode & (S_ISUID | S_ISGID)) != 0;
    if (!othersWrite && !setId) continue;
    const mode_t installed =
        S_ISDIR(status.st_mode) ? installedFolderMode : installedFileMode(isExecutableMode(status.st_mode));
    char modes[48];
    std::snprintf(modes, sizeof modes, "(mode %04o; installed copies get %04o)",
                  static_cast<unsigned>(status.st_mode & 07777), static_cast<unsigned>(installed));
    std::string what = othersWrite && setId ? "is writable by group or others and has set-id bits"
                       : othersWrite        ? "is writable by group or others"
                                            : "has set-id bits";
    warnings.push_back(fs::relative(item.path(), bundle).string() + " " + what + " " + modes +
                       ": check the build's umask and modes");
  }
  // Directory iteration has no specified order, so sorting keeps the list the same for the same
  // tree.
  std::sort(warnings.begin(), warnings.end());
  return warnings;
}

}  // namespace zolta::release
