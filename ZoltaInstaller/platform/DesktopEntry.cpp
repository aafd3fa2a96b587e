/*
 * Writes a desktop entry that lets the user's menu open an installed bundle. registerApplication
 * drives the rest: it reads the bundle's Info.plist, derives the file name from the identifier,
 * composes the text and puts it into the applications folder. Values pass through escaping on
 * their way into the text, and the file appears under its final name by a rename, so a reader
 * meets a complete entry.
 */
#include "platform/DesktopEntry.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/UniqueFd.h"
#include "platform/Utf8.h"
#include "platform/Uuid.h"

namespace zolta {
namespace {

// The escapes of string values: readers undo them before anything else.
std::string escapedValue(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  // Space before the value is taken as part of the separator.
  if (!escaped.empty() && escaped.front() == ' ') escaped.replace(0, 1, "\\s");
  return escaped;
}

// A name the entry may show: UTF-8 (damage replaced) without control characters, which no value may hold.
std::string shownName(std::string_view text) {
  std::string name = replacingInvalidUtf8(text);
  for (char& c : name) {
    // The cast matters where char is signed: the bytes of multi-byte UTF-8 characters would be
    // negative there and be blanked as well.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return name;
}

// A name inside a folder of the bundle: one component, neither "." nor "..".
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool isRegularFile(const std::string& path) {
  struct stat status {};
  // lstat does not follow links, so a symbolic link does not count as a regular file.
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The bundle's icon file: CFBundleIconFile in Contents/Resources, where a name without an extension means
// the ".icns" file of that name, as bundles are allowed to write it.
std::optional<std::string> iconPath(const std::string& bundle, const std::string& iconFile) {
  // An unusable icon name costs the entry its icon, not its existence: the caller just leaves the
  // Icon line out.
  if (!isPlainName(iconFile) || !isValidUtf8(iconFile)) return std::nullopt;
  const std::string path = joinPath(bundle, "Contents/Resources/" + iconFile);
  if (isRegularFile(path)) return path;
  // "App" may thus find "App.icns", while "App.v2" contains a dot and is tried only as written.
  if (iconFile.find('.') == std::string::npos && isRegularFile(path + ".icns")) return path + ".icns";
  return std::nullopt;
}

// Creates missing parents from the top down by recursion, which ends at the path that is its own
// parent. EEXIST counts as success because another process may create the same folder meanwhile;
// whether it really is a folder shows when writeDesktopEntry opens it with O_DIRECTORY.
void makeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return;
  if (errno != ENOENT || parentPath(folder) == folder) throw posixError(errno, folder);
  makeFolder(parentPath(folder));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw posixError(errno, folder);
}

}  // namespace

// Two layers are applied in the reverse of the order in which readers undo them: first the quoting
// of Exec arguments, then the escapes of string values. A dollar sign therefore gets one backslash
// from the quoting, which the second layer doubles, so the file holds two backslashes before it. A
// percent sign is doubled because a single one starts a field code; it does not call for quotes by
// itself.
std::string desktopExecArgument(std::string_view argument) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  const bool quote = argument.find_first_of(reserved) != std::string_view::npos;
  if (quote) quoted += '"';
  for (char c : argument) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  return escapedValue(quoted);
}

std::string desktopEntryText(const std::string& bundle, const BundleInfo& info) {
  // The path must be absolute, since a menu starts the program from a working directory of its
  // own.
  if (!isValidUtf8(bundle) || bundle.empty() || bundle.front() != '/')
    throw std::invalid_argument("the bundle's path cannot be written in a desktop entry");
  if (!isPlainName(info.executable)) throw std::invalid_argument("the bundle names no plain executable");
  std::string name = !info.displayName.empty() ? info.displayName
                     : !info.name.empty()      ? info.name
                                               : lastComponent(bundle);
  // Only a name taken from the folder loses its suffix: "Demo.app" is shown as "Demo", but a
  // display name ending in ".app" stays as it is.
  if (info.displayName.empty() && info.name.empty() && name.ends_with(".app")) name.resize(name.size() - 4);
  std::string text = "[Desktop Entry]\nType=Application\nName=" + escapedValue(shownName(name)) +
                     "\nExec=" + desktopExecArgument(joinPath(bundle, "Contents/MacOS/" + info.executable)) +
                     "\n";
  if (auto icon = iconPath(bundle, info.iconFile)) text += "Icon=" + escapedValue(*icon) + "\n";
  return text + "Terminal=false\n";
}

std::string desktopEntryName(const std::string& identifier) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  };
  // With slashes excluded, the name cannot lead out of the folder it is written to, and without a
  // leading dot the entry is not hidden. "a.b-1" gives "a.b-1.desktop".
  if (identifier.empty() || identifier.front() == '.' ||
      !std::all_of(identifier.begin(), identifier.end(), allowed))
    throw std::invalid_argument("the bundle identifier cannot name a desktop entry: " + identifier);
  return identifier + ".desktop";
}

void writeDesktopEntry(const std::string& folder, const std::string& name, const std::string& text) {
  makeFolder(folder);
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd) throw posixError(errno, folder);
  // Hidden, so that no menu lists it for the moment it exists.
  const std::string temporary = "." + name + "-" + randomUuid();
  try {
    writeNewFileAt(folderFd.get(), temporary, text);
    // Both names lie in the same open folder, so the rename replaces an older entry in one step.
    // If writing or renaming fails, the older entry remains and the temporary file is removed.
    if (::renameat(folderFd.get(), temporary.c_str(), folderFd.get(), name.c_str()) != 0)
      throw posixError(errno, joinPath(folder, name));
  } catch (...) {
    ::unlinkat(folderFd.get(), temporary.c_str(), 0);
    throw;
  }
}

// Failure here ends in the log and never reaches the caller, so an installation does not fail for
// want of a menu entry.
void registerApplication(const std::string& bundle) noexcept {
  try {
    const BundleInfo info = readBundleInfo(bundle);
    const std::string folder = joinPath(dataFolder(), "applications");
    const std::string name = desktopEntryName(info.identifier);
    // The name and the text are both complete before writeDesktopEntry runs, so a bundle they
    // refuse leaves no folder or file behind.
    writeDesktopEntry(folder, name, desktopEntryText(bundle, info));
    logLine("desktop entry: " + joinPath(folder, name) + " opens " + bundle);
  } catch (...) {
    logFailure("desktop entry of " + bundle, std::current_exception());
  }
}

}  // namespace zolta
