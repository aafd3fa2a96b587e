#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zolta::test {

// One member of a test archive, written with libzip exactly as given (name bytes untouched).
struct ZipMember {
  enum class Kind { file, folder, link, withoutUnixMode };
  std::string name;
  Kind kind = Kind::file;
  std::string content;  // file content or link target
  mode_t mode = 0644;
};

inline ZipMember zipFile(std::string name, std::string content = "x", mode_t mode = 0644) {
  return {std::move(name), ZipMember::Kind::file, std::move(content), mode};
}
inline ZipMember zipFolder(std::string name, mode_t mode = 0755) {
  return {std::move(name), ZipMember::Kind::folder, {}, mode};
}
inline ZipMember zipLink(std::string name, std::string target) {
  return {std::move(name), ZipMember::Kind::link, std::move(target), 0777};
}
// A member recorded as made on MS-DOS: it carries no Unix mode.
inline ZipMember zipWithoutUnixMode(std::string name, std::string content = "x") {
  return {std::move(name), ZipMember::Kind::withoutUnixMode, std::move(content), 0};
}

// Members for the tree at `root` (folders, files with their permissions, links), named `prefix` + the
// path below `root`, folders before their contents, as a zip tool would record them.
std::vector<ZipMember> membersOfTree(const std::string& root, const std::string& prefix);

// Writes `members` in order, stored uncompressed, into a new archive at `path`; throws on any libzip failure.
void writeZip(const std::string& path, const std::vector<ZipMember>& members);

// Replaces every byte `from` in the archive's stored names (local and central records) with `to`, for names
// that libzip cannot write, such as names holding a NUL.
void patchZipNames(const std::string& path, char from, char to);

// Replaces the first occurrence of `from` anywhere in the file with `to` (same length), e.g. to damage a
// stored member's content so that its checksum no longer matches.
void patchFileBytes(const std::string& path, const std::string& from, const std::string& to);

}  // namespace zolta::test
