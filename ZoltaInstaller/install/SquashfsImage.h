#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodeResources.h"
#include "platform/UniqueFd.h"

struct sqfs_inode_generic_t;
struct sqfs_compressor_t;
struct sqfs_data_reader_t;

namespace zolta {

// An image that is damaged, or that holds what an extraction refuses.
class ImageRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One object of an image, as the listing yields it.
struct ImageNode {
  enum class Kind { folder, file, link };
  Kind kind = Kind::folder;
  std::string path;                                   // relative to the image's root folder
  std::size_t parent = topLevel;                      // index of the folder that holds it
  std::string name;                                   // the last component of `path`
  mode_t permissions = 0;                             // the mode it is installed with (see InstalledModes.h)
  std::uint64_t size = 0;                             // a file's size
  std::uint32_t fragment = noFragment;                // a file's fragment block
  std::string target;                                 // a link's text
  std::shared_ptr<const sqfs_inode_generic_t> inode;  // a file's, for reading its contents

  static constexpr std::size_t topLevel = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t noFragment = 0xFFFFFFFF;
};

// A squashfs image read with libsquashfs through one descriptor, opened without following a link. Every
// failure of the library, and every object that an extraction must not create, is ImageRefused.
class SquashfsImage {
 public:
  explicit SquashfsImage(const std::string& path);
  // The image open at `image` (read with pread only, so its offset is left alone); `path` names it in
  // errors. An invalid descriptor is refused with errno's text.
  SquashfsImage(UniqueFd image, const std::string& path);
  ~SquashfsImage();
  SquashfsImage(const SquashfsImage&) = delete;
  SquashfsImage& operator=(const SquashfsImage&) = delete;

  // Every object below the root folder in pre-order (each folder directly followed by what it holds),
  // within `limits` (objects, path length and depth, link text). Refused: names that are empty, ".", ".." or
  // hold a "/"; links with an empty text; devices, FIFOs and sockets.
  std::vector<ImageNode> list(const ResourceLimits& limits) const;

  // Reads files' contents; one per thread, since the library's readers keep a block cache of their own.
  class Reader {
   public:
    explicit Reader(const SquashfsImage& image);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Hands the contents of `file` to `take` block by block, in order, each block from the buffer that it
    // was decompressed into.
    void read(const ImageNode& file, const std::function<void(const unsigned char*, std::size_t)>& take);

   private:
    sqfs_compressor_t* compressor_ = nullptr;
    sqfs_data_reader_t* data_ = nullptr;
  };

 private:
  struct Parts;
  sqfs_compressor_t* newCompressor() const;
  UniqueFd fd_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace zolta
