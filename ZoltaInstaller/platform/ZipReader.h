#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace zolta {

// The archive could not be read (missing, not a zip file, damaged entry). Callers turn it into the failure
// of the operation they stand for.
class ZipReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ZipEntryKind { directory, symbolicLink, regularFile, unlisted };

// One member as its central directory record describes it.
struct ZipEntry {
  std::string name;            // as stored, decoded as UTF-8 with U+FFFD for ill-formed bytes
  ZipEntryKind kind;           // from the Unix mode; `unlisted` when the entry carries none
  mode_t permissions;          // the Unix permission bits (0 to 07777); 0 when unlisted
  std::uint64_t declaredSize;  // uncompressed size the record declares
};

// One open zip archive, read with libzip. Not thread-safe: one reader belongs to one thread.
class ZipReader {
 public:
  explicit ZipReader(const std::string& archive);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::uint64_t count() const { return count_; }

  // The members in archive order.
  std::vector<ZipEntry> entries() const;

  // At most `limit` bytes of member `index`'s content, from its start.
  std::string readContent(std::uint64_t index, std::size_t limit) const;

  // The whole content of member `index`, handed to `sink` piece by piece; memory stays bounded.
  void streamContent(std::uint64_t index, const std::function<void(std::string_view)>& sink) const;

 private:
  struct zip* archive_ = nullptr;
  std::uint64_t count_ = 0;
  std::vector<std::string> names_;  // raw names from the central directory, in archive order
};

}  // namespace zolta
