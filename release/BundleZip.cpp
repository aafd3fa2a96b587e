#include "release/BundleZip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/Error.h"
#include "platform/Zstd.h"

namespace zolta::release {
namespace {

namespace fs = std::filesystem;

struct DosTime {
  zip_uint16_t time;
  zip_uint16_t date;
};

// The entries' date: 1980-01-01 00:00:00, the first a zip entry can carry, unless one is given. Times of the
// build machine stay out either way.
DosTime dosTime(std::optional<std::int64_t> seconds) {
  if (!seconds) return {0, (0 << 9) | (1 << 5) | 1};
  // Zip dates run from 1980 to 2107, to the even second.
  const std::int64_t first = 315'532'800, last = 4'354'819'198;
  std::time_t clamped = static_cast<std::time_t>(std::clamp(*seconds, first, last));
  std::tm utc{};
  ::gmtime_r(&clamped, &utc);
  return {static_cast<zip_uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2)),
          static_cast<zip_uint16_t>(((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday)};
}

struct Object {
  std::string relative;  // below the bundle, "" for the bundle itself
  struct stat status;
};

// Every object of the tree, the bundle folder first, in byte order of the names: a folder always comes
// before what it holds, and the order does not depend on the file system's.
std::vector<Object> sortedTree(const std::string& bundle) {
  std::vector<Object> objects;
  auto add = [&objects](const fs::path& path, std::string relative) {
    Object object{std::move(relative), {}};
    if (::lstat(path.c_str(), &object.status) != 0) throw posixError(errno, path.string());
    objects.push_back(std::move(object));
  };
  add(bundle, "");
  for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) {
    add(it->path(), it->path().lexically_relative(bundle).string());
  }
  std::sort(objects.begin(), objects.end(),
            [](const Object& a, const Object& b) { return a.relative < b.relative; });
  return objects;
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

[[noreturn]] void refuse(zip_t* archive, const std::string& what) {
  throw std::runtime_error(what + ": " + zip_strerror(archive));
}

zip_int64_t addEntry(zip_t* archive, const Object& object, const std::string& bundle, const std::string& name,
                     ZipContents contents) {
  const mode_t type = object.status.st_mode & S_IFMT;
  if (type == S_IFDIR) return zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
  zip_source_t* source = nullptr;
  if (type == S_IFREG && contents == ZipContents::names) {
    source = zip_source_buffer(archive, nullptr, 0, 0);
  } else if (type == S_IFREG) {
    source = zip_source_file(archive, (fs::path(bundle) / object.relative).c_str(), 0, -1);
  } else if (type == S_IFLNK) {
    // A link's entry holds its target text, as zip and unzip store links.
    std::string target = fs::read_symlink(fs::path(bundle) / object.relative).string();
    // libzip frees the copy with the source, once the archive is written.
    auto* copy = static_cast<char*>(std::malloc(std::max<std::size_t>(target.size(), 1)));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, target.data(), target.size());
    source = zip_source_buffer(archive, copy, target.size(), 1);
    if (source == nullptr) std::free(copy);
  } else {
    throw std::runtime_error(object.relative + " is neither a file, a folder nor a link");
  }
  if (source == nullptr) refuse(archive, object.relative);
  zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) zip_source_free(source);
  return index;
}

// Deflate's default level, or its fastest when a test build makes its releases fast.
zip_uint32_t deflateLevel() {
  return releaseCompressionLevel() == productCompressionLevel ? 0 : 1;
}

}  // namespace

void writeBundleZip(const std::string& bundle, const std::string& root, const std::string& archivePath,
                    std::optional<std::int64_t> time, ZipContents contents) {
  const DosTime dated = dosTime(time);
  int error = 0;
  Archive archive(zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_EXCL, &error));
  if (!archive) {
    zip_error_t details;
    zip_error_init_with_code(&details, error);
    std::string text = zip_error_strerror(&details);
    zip_error_fini(&details);
    throw std::runtime_error(archivePath + ": " + text);
  }
  for (const Object& object : sortedTree(bundle)) {
    std::string name = object.relative.empty() ? root : root + "/" + object.relative;
    if (S_ISDIR(object.status.st_mode)) name += "/";
    zip_int64_t index = addEntry(archive.get(), object, bundle, name, contents);
    if (index < 0) refuse(archive.get(), name);
    auto entry = static_cast<zip_uint64_t>(index);
    // The type and permission bits as the unpacker restores them; set-id bits are never carried.
    zip_uint32_t mode = (object.status.st_mode & S_IFMT) | (object.status.st_mode & 0777);
    if (zip_file_set_external_attributes(archive.get(), entry, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
        zip_file_set_dostime(archive.get(), entry, dated.time, dated.date, 0) != 0 ||
        (S_ISREG(object.status.st_mode) && contents == ZipContents::files &&
         zip_set_file_compression(archive.get(), entry, ZIP_CM_DEFLATE, deflateLevel()) != 0)) {
      refuse(archive.get(), name);
    }
  }
  if (zip_close(archive.get()) != 0) refuse(archive.get(), archivePath);
  archive.release();
}

}  // namespace zolta::release
