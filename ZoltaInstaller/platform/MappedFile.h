#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/BundleTree.h"

namespace zolta {

// A regular file mapped read-only, so that a large file is read by the page cache instead of onto the heap.
// Opened without following a final link and without blocking (a FIFO or device is refused, never waited
// on). The mapping is private: it shows the file as it is read, and a file that another process truncates
// while it is mapped faults the reader (SIGBUS), so map only the installer's own files or those of an
// application that is not running.
class MappedFile {
 public:
  // Maps `path`; a platform error when it cannot be opened or mapped, or is not a regular file of at most
  // `limit` bytes.
  MappedFile(const std::string& path, std::int64_t limit);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
  // Gives back the whole pages before `end`, which the file holds all the same: read again, they come from
  // the page cache or the file. So a large file read in order is never resident whole.
  void giveBack(std::size_t end) const;
  // The stamp of the object mapped, as it was when it was mapped.
  const ObjectStamp& stamp() const { return stamp_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  ObjectStamp stamp_;
};

}  // namespace zolta
