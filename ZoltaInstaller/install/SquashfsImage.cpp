/*
 * Lists a squashfs image's objects and reads its files through libsquashfs, over one descriptor
 * read by offset. The constructor sets the file hooks, reads the super block through them, then
 * derives the compressor settings from it; listing and reading build on all three. The listing
 * yields nodes, and a file's node carries the inode that a Reader needs to find its blocks. Each
 * listing and each Reader has a compressor of its own. A Reader points into the image's parts, so
 * the image must outlive it.
 */
#include "install/SquashfsImage.h"

#include <fcntl.h>
#include <sqfs/compressor.h>
#include <sqfs/data_reader.h>
#include <sqfs/dir.h>
#include <sqfs/dir_reader.h>
#include <sqfs/error.h>
#include <sqfs/inode.h>
#include <sqfs/io.h>
#include <sqfs/super.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "platform/InstalledModes.h"

namespace zolta {
namespace {

// The library's file interface over our descriptor: reads at an offset with pread, so that the readers of
// several threads share it; writes nothing.
struct DescriptorFile {
  sqfs_file_t file;  // first, so that the library's pointer is ours
  int fd;
  std::uint64_t size;
};

int readAt(sqfs_file_t* file, sqfs_u64 offset, void* buffer, size_t size) {
  const auto* self = reinterpret_cast<const DescriptorFile*>(file);
  // Compared by subtraction, since offset + size could wrap around. In a file of 100 bytes, 20
  // bytes at offset 90 are refused because only 10 remain.
  if (offset > self->size || size > self->size - offset) return SQFS_ERROR_OUT_OF_BOUNDS;
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t count = ::pread(self->fd, bytes, size, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    // A count of 0 means the file has become shorter than the size recorded at opening; without
    // this test the loop would never end.
    if (count <= 0) return SQFS_ERROR_IO;
    bytes += count;
    offset += static_cast<std::uint64_t>(count);
    size -= static_cast<std::size_t>(count);
  }
  return 0;
}

int refuseWrite(sqfs_file_t*, sqfs_u64, const void*, size_t) {
  return SQFS_ERROR_IO;
}

sqfs_u64 sizeOf(const sqfs_file_t* file) {
  return reinterpret_cast<const DescriptorFile*>(file)->size;
}

int refuseTruncate(sqfs_file_t*, sqfs_u64) {
  return SQFS_ERROR_IO;
}

// Only 0 passes. A call whose positive result means the end of a listing must have that case
// handled before it comes here.
void check(int result, const char* what) {
  if (result != 0) throw ImageRefused(std::string("damaged image: ") + what);
}

struct FreeBySquashfs {
  void operator()(const void* memory) const { sqfs_free(const_cast<void*>(memory)); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeBySquashfs>;

// For library objects, which carry their own destroy hook; plain memory from the library goes to
// sqfs_free instead.
struct DestroyObject {
  void operator()(void* object) const { sqfs_destroy(object); }
};

bool isFolder(const sqfs_inode_generic_t& inode) {
  return inode.base.type == SQFS_INODE_DIR || inode.base.type == SQFS_INODE_EXT_DIR;
}

// Names are joined with "/" into paths, so a name such as ".." or "a/b" would point somewhere
// other than directly inside its folder.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Held through a pointer, so the header needs no libsquashfs definitions and the file's address,
// which the library is given, stays fixed.
struct SquashfsImage::Parts {
  DescriptorFile file{};
  sqfs_super_t super{};
  sqfs_compressor_config_t config{};
};

SquashfsImage::SquashfsImage(const std::string& path)
    : SquashfsImage(UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), path) {}

SquashfsImage::SquashfsImage(UniqueFd image, const std::string& path)
    : fd_(std::move(image)), parts_(std::make_unique<Parts>()) {
  if (!fd_) throw ImageRefused(path + ": " + std::strerror(errno));
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0 || !S_ISREG(status.st_mode)) throw ImageRefused("not a regular file");
  DescriptorFile& file = parts_->file;
  file.file.base.destroy = [](sqfs_object_t*) {};  // ours, not the library's, to release
  file.file.base.copy = nullptr;
  file.file.read_at = readAt;
  file.file.write_at = refuseWrite;
  file.file.get_size = sizeOf;
  file.file.truncate = refuseTruncate;
  file.fd = fd_.get();
  // Taken once; readAt holds every later read to this size.
  file.size = static_cast<std::uint64_t>(status.st_size);
  // Needs the hooks above in place, as it already reads through them. The compressor settings then
  // take their method and block size from this super block.
  check(sqfs_super_read(&parts_->super, &file.file), "super block");
  check(
      sqfs_compressor_config_init(&parts_->config, static_cast<SQFS_COMPRESSOR>(parts_->super.compression_id),
                                  parts_->super.block_size, SQFS_COMP_FLAG_UNCOMPRESS),
      "compressor");
}

SquashfsImage::~SquashfsImage() = default;

// The caller owns the result and must release it with sqfs_destroy.
sqfs_compressor_t* SquashfsImage::newCompressor() const {
  sqfs_compressor_t* compressor = nullptr;
  check(sqfs_compressor_create(&parts_->config, &compressor), "compressor");
  if ((parts_->super.flags & SQFS_FLAG_COMPRESSOR_OPTIONS) != 0) {
    const int read = compressor->read_options(compressor, &parts_->file.file);
    if (read != 0) {
      // Released by hand, because check throws and nothing else owns the compressor yet.
      sqfs_destroy(compressor);
      check(read, "compressor options");
    }
  }
  return compressor;
}

namespace {

// Where a folder's listing lies in the folder table; empty folders have none.
std::optional<std::pair<std::uint32_t, std::uint16_t>> listingOf(const sqfs_inode_generic_t& folder) {
  // A listing's size counts three bytes more than its entries take.
  if (folder.base.type == SQFS_INODE_DIR) {
    // An empty folder takes no room in the table, so its position can equal another folder's;
    // giving it none keeps it from being refused as listed twice.
    if (folder.data.dir.size <= 3) return std::nullopt;
    return std::pair(folder.data.dir.start_block, folder.data.dir.offset);
  }
  if (folder.data.dir_ext.size <= 3) return std::nullopt;
  return std::pair(folder.data.dir_ext.start_block, folder.data.dir_ext.offset);
}

// Lists a folder's objects in pre-order: each object, then what it holds if it is a folder. A folder is read
// whole before any of its subfolders, since the library's reader lists one folder at a time; the entries
// read and held for later, those of every ancestor included, count against the limit, so the whole walk is
// bounded. Every folder's listing is read once at most: one listed again (in itself, or in two folders)
// is refused, which ends a cycle at its first turn.
class Lister {
 public:
  Lister(sqfs_dir_reader_t* reader, const ResourceLimits& limits) : reader_(reader), limits_(limits) {}

  // `index` is the folder's own place in nodes_, or topLevel for the root, and becomes the parent
  // of what is listed here. If the root holds a folder a with a file x, then a file b, nodes_ ends
  // as a, a/x, b with parents topLevel, 0, topLevel.
  void listFolder(const sqfs_inode_generic_t& folder, std::size_t index, std::size_t depth) {
    if (depth > limits_.pathComponents) throw ImageRefused("the image's folders are nested too deep");
    if (const auto listing = listingOf(folder); listing && !listings_.insert(*listing).second)
      throw ImageRefused("a folder listed twice or inside itself");
    const std::string prefix = index == ImageNode::topLevel ? "" : nodes_[index].path + "/";
    check(sqfs_dir_reader_open_dir(reader_, &folder, 0), "folder listing");
    std::vector<std::pair<ImageNode, Owned<sqfs_inode_generic_t>>> listed;
    for (;;) {
      sqfs_dir_entry_t* entryData = nullptr;
      const int read = sqfs_dir_reader_read(reader_, &entryData);
      // Positive is the end of the listing, negative an error, 0 an entry.
      if (read > 0) break;
      check(read, "folder listing");
      Owned<sqfs_dir_entry_t> entry(entryData);
      sqfs_inode_generic_t* inodeData = nullptr;
      check(sqfs_dir_reader_get_inode(reader_, &inodeData), "inode");
      Owned<sqfs_inode_generic_t> inode(inodeData);
      if (++read_ > limits_.entries) throw ImageRefused("the image holds too many objects");
      // The listing stores a name's length less one.
      const std::string name(reinterpret_cast<const char*>(entry->name), std::size_t(entry->size) + 1);
      if (!isPlainName(name)) throw ImageRefused("a name that is not a plain name");
      // Asked before describe, which takes a file's inode over and leaves this pointer null.
      const bool folderInode = isFolder(*inode);
      ImageNode node = describe(prefix + name, name, index, inode);
      // Only a folder keeps its inode here; a null one tells the loop below not to descend.
      listed.emplace_back(std::move(node), folderInode ? std::move(inode) : nullptr);
    }
    for (auto& [node, inode] : listed) {
      nodes_.push_back(std::move(node));
      // The node was just appended, so the last index is its own until the recursion adds more.
      if (inode) listFolder(*inode, nodes_.size() - 1, depth + 1);
    }
  }

  std::vector<ImageNode> take() { return std::move(nodes_); }

 private:
  // Expects a non-null inode. It is moved into the node for a file, and left with the caller for a
  // folder or link.
  ImageNode describe(std::string path, std::string name, std::size_t parent,
                     Owned<sqfs_inode_generic_t>& inode) const {
    if (path.size() > limits_.pathBytes) throw ImageRefused(path + ": path too long");
    ImageNode node;
    node.path = std::move(path);
    node.name = std::move(name);
    node.parent = parent;
    // The installed mode, as every install path gives it: the image's own bits say only whether a file is
    // executable (see InstalledModes.h).
    node.permissions =
        isFolder(*inode) ? installedFolderMode : installedFileMode(isExecutableMode(inode->base.mode));
    switch (inode->base.type) {
      case SQFS_INODE_DIR:
      case SQFS_INODE_EXT_DIR:
        node.kind = ImageNode::Kind::folder;
        return node;
      case SQFS_INODE_FILE:
      case SQFS_INODE_EXT_FILE: {
        node.kind = ImageNode::Kind::file;
        sqfs_u64 size = 0;
        sqfs_u32 offset = 0;
        check(sqfs_inode_get_file_size(inode.get(), &size), "file size");
        // Only the fragment's block number is kept; the offset is dropped, as the data reader is
        // handed the inode itself.
        check(sqfs_inode_get_frag_location(inode.get(), &node.fragment, &offset), "fragment");
        node.size = size;
        node.inode = std::shared_ptr<const sqfs_inode_generic_t>(inode.release(), FreeBySquashfs());
        return node;
      }
      case SQFS_INODE_SLINK:
      case SQFS_INODE_EXT_SLINK: {
        node.kind = ImageNode::Kind::link;
        // The basic and extended link inodes keep the size in different members of the union, so
        // the type decides which is read.
        const std::size_t length = inode->base.type == SQFS_INODE_SLINK ? inode->data.slink.target_size
                                                                        : inode->data.slink_ext.target_size;
        // The size comes from the image. Held against the payload actually loaded, it cannot make
        // the copy below run past the inode's memory.
        if (length == 0 || length > limits_.linkTargetBytes || length > inode->payload_bytes_used) {
          throw ImageRefused(node.path + ": link text empty or too long");
        }
        node.target.assign(reinterpret_cast<const char*>(inode->extra), length);
        // As a C string, such a text would end at the NUL and name another target.
        if (node.target.find('\0') != std::string::npos) throw ImageRefused(node.path + ": link text");
        return node;
      }
      default:
        throw ImageRefused(node.path + " is neither a file, a folder nor a link");
    }
  }

  sqfs_dir_reader_t* reader_;
  const ResourceLimits& limits_;
  std::vector<ImageNode> nodes_;
  std::size_t read_ = 0;  // entries read so far: listed, or held by a folder whose subfolders come first
  // Positions of the listings opened so far. None is removed when its folder is done, so two
  // sibling folders sharing a listing are caught as well as a cycle.
  std::set<std::pair<std::uint32_t, std::uint16_t>> listings_;
};

}  // namespace

std::vector<ImageNode> SquashfsImage::list(const ResourceLimits& limits) const {
  // Declared before the reader that uses it, and so destroyed after it.
  std::unique_ptr<sqfs_compressor_t, DestroyObject> compressor(newCompressor());
  std::unique_ptr<sqfs_dir_reader_t, DestroyObject> reader(
      sqfs_dir_reader_create(&parts_->super, compressor.get(), &parts_->file.file, 0));
  if (!reader) throw ImageRefused("out of memory");
  sqfs_inode_generic_t* rootInode = nullptr;
  check(sqfs_dir_reader_get_root_inode(reader.get(), &rootInode), "root folder");
  Owned<sqfs_inode_generic_t> root(rootInode);
  if (!isFolder(*root)) throw ImageRefused("the root is not a folder");
  Lister lister(reader.get(), limits);
  // The root counts as depth 1. With a limit of 2, the folder a can be listed, but a folder a/b is
  // refused at depth 3, even if empty.
  lister.listFolder(*root, ImageNode::topLevel, 1);
  return lister.take();
}

SquashfsImage::Reader::Reader(const SquashfsImage& image) : compressor_(image.newCompressor()) {
  data_ = sqfs_data_reader_create(&image.parts_->file.file, image.parts_->super.block_size, compressor_, 0);
  if (!data_) {
    // A constructor that throws never runs its destructor, so each failure here releases what was
    // made so far.
    sqfs_destroy(compressor_);
    throw ImageRefused("out of memory");
  }
  if (sqfs_data_reader_load_fragment_table(data_, &image.parts_->super) != 0) {
    sqfs_destroy(data_);
    sqfs_destroy(compressor_);
    throw ImageRefused("damaged image: fragment table");
  }
}

SquashfsImage::Reader::~Reader() {
  sqfs_destroy(data_);
  sqfs_destroy(compressor_);
}

// `file` must be a file's node, since others have no inode. With 128 KiB blocks, a file of 300 KiB
// whose tail is in a fragment arrives as two full blocks, then 44 KiB from the fragment.
void SquashfsImage::Reader::read(const ImageNode& file,
                                 const std::function<void(const unsigned char*, std::size_t)>& take) {
  const std::size_t blocks = sqfs_inode_get_file_block_count(file.inode.get());
  for (std::size_t index = 0; index < blocks; ++index) {
    size_t size = 0;
    sqfs_u8* bytes = nullptr;
    check(sqfs_data_reader_get_block(data_, file.inode.get(), index, &size, &bytes), "data block");
    Owned<sqfs_u8> block(bytes);
    // The buffer is freed at the end of this turn, so `take` must use or copy the bytes before it
    // returns.
    take(block.get(), size);
  }
  // Without a fragment, the blocks above held the whole file.
  if (file.fragment == ImageNode::noFragment) return;
  size_t size = 0;
  sqfs_u8* bytes = nullptr;
  check(sqfs_data_reader_get_fragment(data_, file.inode.get(), &size, &bytes), "fragment block");
  Owned<sqfs_u8> tail(bytes);
  take(tail.get(), size);
}

}  // namespace zolta
