#pragma once

#include <string>
#include <string_view>

#include "platform/BundleInfo.h"

namespace zolta {

// Where a system of application bundles learns of an application by itself once it is moved into place, a
// Linux desktop reads desktop entries: <data folder>/applications/<CFBundleIdentifier>.desktop names the
// installed bundle's executable, its name and its icon, so that menus and launchers offer it.

// One argument of an Exec line: quoted when it holds a character that freedesktop.org desktop entries
// reserve, with '"', '`', '$' and '\' escaped inside the quotes, '%' doubled, and then escaped as a string
// value.
std::string desktopExecArgument(std::string_view argument);

// The entry of the bundle at `bundle` (an absolute path) with the property list `info`: Name from
// CFBundleDisplayName, else CFBundleName, else the bundle's folder name; Exec its Contents/MacOS executable;
// Icon its CFBundleIconFile under Contents/Resources when that is a file there (with ".icns" added to a name
// without an extension). Throws std::invalid_argument when the bundle cannot be named in an entry (a path
// that is not UTF-8, an executable name with a slash).
std::string desktopEntryText(const std::string& bundle, const BundleInfo& info);

// The entry's file name for a bundle identifier; throws std::invalid_argument for an identifier that is not
// a plain reverse-domain name.
std::string desktopEntryName(const std::string& identifier);

// Writes `text` as `name` in `folder` (made 0700 where missing): through a new hidden file in the same folder
// renamed over the name, so readers see the old entry or the new one, whole. Whatever is at the name, a link
// included, is replaced and never followed. Throws the platform's error.
void writeDesktopEntry(const std::string& folder, const std::string& name, const std::string& text);

// After a fresh install or a swap: the entry of the bundle now at `bundle`, in the user's applications
// folder. A desktop entry never decides an install: a failure is logged and otherwise ignored.
void registerApplication(const std::string& bundle) noexcept;

}  // namespace zolta
