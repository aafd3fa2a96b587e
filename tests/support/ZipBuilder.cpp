/*
 * Writes test archives with libzip from a list of members, given by hand or gathered from a folder
 * by membersOfTree. The two patch functions then edit a finished file byte for byte, to make
 * archives libzip would not write itself. They keep every length unchanged, so the offsets
 * recorded in the archive still hold.
 */
#include "support/ZipBuilder.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "support/TestSupport.h"

namespace zolta::test {

namespace {

[[noreturn]] void fail(zip_t* archive, const std::string& what) {
  // The message is copied first, because its text belongs to the archive that zip_discard frees.
  std::string text = what + ": " + zip_strerror(archive);
  zip_discard(archive);
  throw std::runtime_error(text);
}

mode_t typeBits(ZipMember::Kind kind) {
  switch (kind) {
    case ZipMember::Kind::folder:
      return S_IFDIR;
    case ZipMember::Kind::link:
      return S_IFLNK;
    default:
      return S_IFREG;
  }
}

}  // namespace

std::vector<ZipMember> membersOfTree(const std::string& root, const std::string& prefix) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  // Directory iteration has no fixed order. Sorting makes the result repeatable and puts a folder
  // before its contents, since a path sorts ahead of its own extensions.
  std::sort(paths.begin(), paths.end());
  std::vector<ZipMember> members = {zipFolder(prefix + "/")};
  for (const auto& path : paths) {
    const std::string name = prefix + "/" + path.lexically_relative(root).string();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
    const mode_t mode = status.st_mode & 07777;
    // lstat did not follow the link, so a link to a folder is recorded as a link with its target
    // text.
    if (S_ISLNK(status.st_mode)) {
      members.push_back(zipLink(name, fs::read_symlink(path).string()));
    } else if (S_ISDIR(status.st_mode)) {
      members.push_back(zipFolder(name + "/", mode));
    } else {
      members.push_back(zipFile(name, readFileText(path), mode));
    }
  }
  return members;
}

void writeZip(const std::string& path, const std::vector<ZipMember>& members) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path);
  for (const auto& member : members) {
    // The last argument 0 leaves the buffer with the caller: libzip reads it only in zip_close, so
    // members must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
    if (source == nullptr) fail(archive, "source");
    const zip_int64_t index = zip_file_add(archive, member.name.c_str(), source, 0);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it is still
      // ours to free.
      zip_source_free(source);
      fail(archive, "add " + member.name);
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // Stored, not deflated: tests find and damage contents by their bytes, and empty entries write faster.
    if (zip_set_file_compression(archive, at, ZIP_CM_STORE, 0) != 0) {
      fail(archive, "compression");
    }
    const bool unix = member.kind != ZipMember::Kind::withoutUnixMode;
    // The Unix mode sits in the upper 16 bits: a file with 0644 has 0100644, or 0x81A4, and gives
    // 0x81A40000.
    const zip_uint32_t attributes =
        unix ? static_cast<zip_uint32_t>(typeBits(member.kind) | member.mode) << 16 : 0;
    if (zip_file_set_external_attributes(archive, at, 0, unix ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS, attributes) !=
        0) {
      fail(archive, "attributes");
    }
  }
  // Contents are written out here, so errors in doing so appear only now. A failed close leaves
  // the archive open for fail to discard.
  if (zip_close(archive) != 0) fail(archive, "close");
}

void patchZipNames(const std::string& path, char from, char to) {
  std::string bytes = readFileText(path);
  // Zip numbers are little-endian: the bytes 05 01 read as 0x0105, or 261.
  const auto read16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  // Local records (PK\3\4) keep the name length at 26, central records (PK\1\2) at 28.
  for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
    std::size_t nameAt = 0;
    std::size_t length = 0;
    if (bytes.compare(at, 4, "PK\3\4") == 0) {
      length = read16(at + 26);
      nameAt = at + 30;
    } else if (bytes.compare(at, 4, "PK\1\2") == 0) {
      length = read16(at + 28);
      nameAt = at + 46;
    } else {
      continue;
    }
    // Names lie outside the content checksum, so the members still verify after the change.
    for (std::size_t i = nameAt; i < nameAt + length && i < bytes.size(); ++i) {
      if (bytes[i] == from) bytes[i] = to;
    }
  }
  writeFile(path, bytes);
}

void patchFileBytes(const std::string& path, const std::string& from, const std::string& to) {
  std::string bytes = readFileText(path);
  const std::size_t at = bytes.find(from);
  // A text that is absent or of another length throws before anything is written.
  if (at == std::string::npos || from.size() != to.size()) throw std::runtime_error("nothing to patch");
  bytes.replace(at, from.size(), to);
  writeFile(path, bytes);
}

}  // namespace zolta::test
