#include "install/ZipUnpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "payload/Digest.h"
#include "platform/Error.h"
#include "platform/InstalledModes.h"
#include "platform/UniqueFd.h"
#include "platform/WorkerPool.h"
#include "platform/ZipReader.h"

namespace zolta {

namespace {

constexpr std::size_t maximumLinkTarget = 4095;

[[noreturn]] void refuse() {
  throw toolFailure("ditto");
}

void require(bool condition) {
  if (!condition) refuse();
}

using Pieces = std::vector<std::string>;

// The name's pieces with empty ones dropped; "." and ".." have no place in an unpacked name.
Pieces piecesOf(const std::string& name) {
  Pieces pieces;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string piece = name.substr(start, slash - start);
    require(piece != "." && piece != "..");
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = slash + 1;
  }
  require(!pieces.empty());
  return pieces;
}

std::string pathOf(const Pieces& pieces, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += (i == 0 ? "" : "/") + pieces[i];
  return path;
}

ObjectStamp stampThrough(int fd) {
  struct stat status {};
  require(::fstat(fd, &status) == 0);
  return objectStampOf(status);
}

UniqueFd openFolderBelow(int parent, const std::string& name) {
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  require(static_cast<bool>(folder));
  return folder;
}

// Walks from the root folder down `count` pieces, creating missing folders, refusing anything on the way
// that is not a real folder. Keeps the last walked folder open, since entries arrive grouped by folder.
class FolderWalker {
 public:
  explicit FolderWalker(int root) : root_(root) {}

  int open(const Pieces& pieces, std::size_t count, bool create) {
    const Pieces wanted(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(count));
    if (count == 0) return root_;
    if (last_ && lastPieces_ == wanted) return last_.get();
    UniqueFd current;
    int at = root_;
    for (const auto& piece : wanted) {
      if (create) createFolder(at, piece);
      current = openFolderBelow(at, piece);
      at = current.get();
    }
    last_ = std::move(current);
    lastPieces_ = wanted;
    return last_.get();
  }

 private:
  static void createFolder(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0700) == 0) {
      UniqueFd created = openFolderBelow(parent, name);
      require(::fchmod(created.get(), installedFolderMode) == 0);
      return;
    }
    require(errno == EEXIST);
  }

  int root_;
  UniqueFd last_;
  Pieces lastPieces_;
};

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    require(count > 0);
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

// Each file is hashed from the buffers written to it and stamped through its descriptor once written, as
// the image's extraction does (see there what the record proves).
void unpackFile(const ZipReader& reader, std::uint64_t index, const ZipEntry& entry, int parent,
                const std::string& name, mode_t permissions, ScannedTree& record, const std::string& path) {
  UniqueFd file(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  require(static_cast<bool>(file));
  Sha256Stream hash;
  std::uint64_t written = 0;
  reader.streamContent(index, [&](std::string_view bytes) {
    // A record that understates its size would let a small archive fill the disk.
    require(bytes.size() <= entry.declaredSize - written);
    writeAll(file.get(), bytes);
    hash.feed(bytes.data(), bytes.size());
    written += bytes.size();
  });
  require(written == entry.declaredSize);
  require(::fchmod(file.get(), installedFileMode(isExecutableMode(permissions))) == 0);
  record.stamps[path] = stampThrough(file.get());
  record.entries[path] =
      ResourceEntry{ResourceEntry::Kind::file, hash.finishHex(), isExecutableMode(permissions), {}};
}

void unpackLink(const ZipReader& reader, std::uint64_t index, int parent, const std::string& name,
                ScannedTree& record, const std::string& path) {
  const std::string target = reader.readContent(index, maximumLinkTarget + 1);
  require(!target.empty() && target.size() <= maximumLinkTarget && target.find('\0') == std::string::npos);
  require(::symlinkat(target.c_str(), parent, name.c_str()) == 0);
  struct stat status {};
  require(::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode));
  record.stamps[path] = objectStampOf(status);
  record.entries[path] = ResourceEntry{ResourceEntry::Kind::link, {}, false, target};
}

// The declared sizes of all files together must fit the file system, so that the unpacked tree cannot
// exhaust the disk even though every file stays within its declared size.
void requireSpaceFor(int folder, const std::vector<ZipEntry>& entries) {
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    require(entry.declaredSize <= UINT64_MAX - total);
    total += entry.declaredSize;
  }
  struct statvfs space;
  require(::fstatvfs(folder, &space) == 0);
  require(total <= static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize);
}

bool isMetadata(const Pieces& pieces) {
  return pieces.front() == "__MACOSX";
}

// A file or link to be written below a folder the first pass made.
struct Member {
  std::uint64_t index;
  Pieces pieces;
  mode_t permissions;
  bool link;
};

// Members are written by the pool's workers (by the calling thread when none can start), each lane with its
// own reader (a reader belongs to one thread), its own open folder and its own part of the record; a member
// queued holds nothing open. Every folder exists before the first member is written, so that no member waits
// for another; a name taken twice still fails at its O_EXCL, whichever worker comes second.
class MemberWriters {
 public:
  MemberWriters(const std::string& archive, int root, const std::vector<ZipEntry>& entries,
                const std::vector<Member>& members)
      : archive_(archive), root_(root), entries_(entries), members_(members) {}

  ScannedTree run() {
    {
      WorkerPool pool(unpackers);
      lanes_.resize(pool.lanes());
      for (std::size_t next = 0; next < members_.size() && !failed_; ++next)
        pool.submit([this, next](unsigned lane) { unpackMember(members_[next], lanes_[lane]); });
      pool.finish();  // the members let nothing escape
    }
    if (failure_) std::rethrow_exception(failure_);
    ScannedTree record;
    for (auto& lane : lanes_) {
      record.entries.merge(lane.record.entries);
      record.stamps.merge(lane.record.stamps);
    }
    return record;
  }

 private:
  // At most four workers, as this site has had since it was first spread over cores.
  static constexpr unsigned unpackers = 4;

  // What one lane keeps from one member to the next.
  struct Lane {
    std::unique_ptr<const ZipReader> reader;
    std::unique_ptr<FolderWalker> walker;
    ScannedTree record;
  };

  void unpackMember(const Member& member, Lane& lane) noexcept {
    if (failed_) return;
    try {
      if (!lane.reader) lane.reader = std::make_unique<const ZipReader>(archive_);
      if (!lane.walker) lane.walker = std::make_unique<FolderWalker>(root_);
      const Pieces& pieces = member.pieces;
      const int parent = lane.walker->open(pieces, pieces.size() - 1, false);
      const std::string path = pathOf(pieces, pieces.size());
      if (member.link) {
        unpackLink(*lane.reader, member.index, parent, pieces.back(), lane.record, path);
      } else {
        unpackFile(*lane.reader, member.index, entries_[member.index], parent, pieces.back(),
                   member.permissions, lane.record, path);
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      failed_ = true;
    }
  }

  const std::string& archive_;
  const int root_;
  const std::vector<ZipEntry>& entries_;
  const std::vector<Member>& members_;
  std::vector<Lane> lanes_;
  std::atomic<bool> failed_ = false;
  std::mutex mutex_;
  std::exception_ptr failure_;
};

ScannedTree unpack(const std::string& archive, const std::string& folder) {
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  require(static_cast<bool>(root));
  std::vector<ZipEntry> entries = ZipReader(archive).entries();
  requireSpaceFor(root.get(), entries);

  FolderWalker walker(root.get());
  std::vector<Member> members;
  std::set<Pieces> folders;  // every folder made, to be stamped once it is complete
  for (std::uint64_t index = 0; index < entries.size(); ++index) {
    const ZipEntry& entry = entries[index];
    Pieces pieces = piecesOf(entry.name);
    if (isMetadata(pieces)) continue;
    for (std::size_t count = 1; count < pieces.size(); ++count)
      folders.emplace(pieces.begin(), pieces.begin() + count);
    const bool namedAsFolder = entry.name.back() == '/';
    ZipEntryKind kind = entry.kind;
    mode_t permissions = entry.permissions;
    if (kind == ZipEntryKind::unlisted) {
      kind = namedAsFolder ? ZipEntryKind::directory : ZipEntryKind::regularFile;
      permissions = 0;
    }
    if (kind == ZipEntryKind::directory) {
      walker.open(pieces, pieces.size(), true);
      folders.insert(pieces);
      continue;
    }
    require(!namedAsFolder);
    walker.open(pieces, pieces.size() - 1, true);
    members.push_back(Member{index, std::move(pieces), permissions, kind == ZipEntryKind::symbolicLink});
  }
  ScannedTree record = MemberWriters(archive, root.get(), entries, members).run();
  for (const Pieces& pieces : folders) {
    FolderWalker walk(root.get());
    const std::string path = pathOf(pieces, pieces.size());
    record.stamps[path] = stampThrough(walk.open(pieces, pieces.size(), false));
    record.entries[path] = ResourceEntry{ResourceEntry::Kind::folder, {}, false, {}};
  }
  record.started = treeClock(folder);
  return record;
}

}  // namespace

ScannedTree unpackZipPayload(const std::string& archive, const std::string& folder) {
  try {
    return unpack(archive, folder);
  } catch (const ZipReadError&) {
    refuse();
  }
}

}  // namespace zolta
