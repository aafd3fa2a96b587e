#include "install/TreeAssembly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "payload/Digest.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/InstalledModes.h"
#include "platform/OpenBeneath.h"
#include "platform/WorkerPool.h"
#include "platform/Zstd.h"

namespace zolta {

namespace {

constexpr std::int64_t chunkSize = 1024 * 1024;

UniqueFd openFolderAt(int parent, const std::string& name, const std::string& path) {
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) throw posixError(errno, path);
  return folder;
}

// The folder that holds `path` (relative to the bundle folder), reached without following a link, and the
// last component's name in it.
struct Parent {
  UniqueFd held;  // empty when the parent is the bundle folder itself
  int fd = -1;
  std::string name;
};

Parent parentOf(int bundle, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return Parent{UniqueFd(), bundle, path};
  Parent parent{openBeneath(bundle, std::string_view(path).substr(0, slash), O_RDONLY | O_DIRECTORY), -1,
                path.substr(slash + 1)};
  if (!parent.held) throw posixError(errno, path);
  parent.fd = parent.held.get();
  return parent;
}

void createFolder(int bundle, const std::string& path) {
  Parent parent = parentOf(bundle, path);
  if (::mkdirat(parent.fd, parent.name.c_str(), installedFolderMode) != 0) throw posixError(errno, path);
  // Set explicitly: the umask must not decide what the signature check later compares.
  if (::fchmod(openFolderAt(parent.fd, parent.name, path).get(), installedFolderMode) != 0)
    throw posixError(errno, path);
}

// Opened for reading too: an unpacked file is written through a mapping.
UniqueFd createFile(const Parent& parent, const std::string& path, mode_t mode) {
  UniqueFd fd(
      ::openat(parent.fd, parent.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw posixError(errno, path);
  if (::fchmod(fd.get(), mode) != 0) throw posixError(errno, path);
  return fd;
}

// The stamp of the object `parent.name` itself (a link is not followed).
ObjectStamp stampAt(const Parent& parent, const std::string& path) {
  struct stat status {};
  if (::fstatat(parent.fd, parent.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    throw posixError(errno, path);
  return objectStampOf(status);
}

// From this size on, a file's digest is taken beside its decompression rather than after each run of it.
constexpr std::int64_t followedBytes = 4 * 1024 * 1024;

// Hashes a file on another thread while it is being written from its start: the writer says how far it has
// got, and this reads the written bytes back through the page cache (`fd`, open for reading) and hashes
// them. The digest of a large file then costs the writing thread nothing, and this never touches the
// writer's memory, whose lifetime is the writer's own. Where no thread can start, the writer's own thread
// reads back and hashes as it goes.
class FollowingHash {
 public:
  FollowingHash(int fd, const std::string& path) : fd_(fd), path_(path), beside_(1) {
    if (beside_.threads() > 0) beside_.submit([this](unsigned) { follow(); });
  }
  ~FollowingHash() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    moved_.notify_one();
    // beside_, the last member, ends its thread first.
  }
  FollowingHash(const FollowingHash&) = delete;
  FollowingHash& operator=(const FollowingHash&) = delete;

  void reached(std::int64_t end) {
    if (beside_.threads() == 0) {
      hashTo(end);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      end_ = end;
    }
    moved_.notify_one();
  }

  // Once everything is written: the digest of it all.
  std::string finishHex() {
    if (beside_.threads() > 0) {
      {
        std::lock_guard lock(mutex_);
        finished_ = true;
      }
      moved_.notify_one();
      beside_.finish();
    }
    if (failure_) std::rethrow_exception(failure_);
    return hash_.finishHex();
  }

 private:
  void follow() {
    for (;;) {
      std::int64_t end = 0;
      {
        std::unique_lock lock(mutex_);
        moved_.wait(lock, [&] { return end_ > hashed_ || finished_ || abandoned_; });
        if (abandoned_) return;
        if (end_ == hashed_) return;  // finished, everything hashed
        end = end_;
      }
      hashTo(end);
      if (failure_) return;
    }
  }

  // Reads back and hashes the bytes written up to `end`; a failure is kept for finishHex, and ends the
  // hashing.
  void hashTo(std::int64_t end) noexcept {
    if (failure_) return;
    try {
      if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(chunkSize));
      while (hashed_ < end) {
        const auto want = static_cast<std::size_t>(std::min(chunkSize, end - hashed_));
        ssize_t count = ::pread(fd_, buffer_.get(), want, hashed_);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw posixError(count < 0 ? errno : EIO, path_);
        hash_.feed(buffer_.get(), static_cast<std::size_t>(count));
        hashed_ += count;
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  const int fd_;
  const std::string& path_;
  Sha256Stream hash_;
  std::unique_ptr<char[]> buffer_;
  std::int64_t hashed_ = 0;  // the hashing side's alone
  std::exception_ptr failure_;
  std::mutex mutex_;
  std::condition_variable moved_;
  std::int64_t end_ = 0;
  bool finished_ = false;
  bool abandoned_ = false;
  WorkerPool beside_;  // last: its thread starts once everything it uses exists
};

// The folder of the path `destination`, reached as the path says (a folder the caller owns).
UniqueFd openParentFolder(const std::string& destination) {
  const std::string folderPath = parentPath(destination);
  UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw posixError(errno, folderPath);
  return folder;
}

}  // namespace

UniqueFd openAssemblyFolder(const std::string& path) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) throw posixError(errno, path);
  return folder;
}

void createFolders(int bundle, const ResourceMap& record) {
  // The map's order puts every folder before anything inside it.
  for (const auto& [path, entry] : record) {
    if (entry.kind == ResourceEntry::Kind::folder) createFolder(bundle, path);
  }
}

void createLinks(int bundle, const ResourceMap& record, TreeStamps& stamps) {
  for (const auto& [path, entry] : record) {
    if (entry.kind != ResourceEntry::Kind::link) continue;
    Parent parent = parentOf(bundle, path);
    if (::symlinkat(entry.target.c_str(), parent.fd, parent.name.c_str()) != 0) throw posixError(errno, path);
    stamps[path] = stampAt(parent, path);
  }
}

void writeSignature(int bundle, std::string_view codeResources, std::string_view codeSignature,
                    ScannedTree& written) {
  createFolder(bundle, std::string(signatureFolder));
  written.entries[std::string(signatureFolder)] = ResourceEntry{ResourceEntry::Kind::folder, {}, false, {}};
  auto write = [bundle, &written](std::string_view path, std::string_view content) {
    Parent parent = parentOf(bundle, std::string(path));
    writeNewFileAt(parent.fd, parent.name, content);
    written.entries[std::string(path)] =
        ResourceEntry{ResourceEntry::Kind::file, sha256Hex(content), false, {}};
    written.stamps[std::string(path)] = stampAt(parent, std::string(path));
  };
  write(codeResourcesFile, codeResources);
  write(codeSignatureFile, codeSignature);
}

void stampFolders(int bundle, ScannedTree& written) {
  for (const auto& [path, entry] : written.entries) {
    if (entry.kind == ResourceEntry::Kind::folder)
      written.stamps[path] = stampAt(parentOf(bundle, path), path);
  }
}

std::optional<ObjectStamp> copyVerified(const std::string& source, int bundle, const std::string& destination,
                                        const std::string& sha256, std::int64_t bytes, bool executable) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer that never comes; a regular file ignores it.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!in || ::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != bytes)
    return std::nullopt;
  Sha256Stream hash;
  Parent parent = parentOf(bundle, destination);
  UniqueFd out = createFile(parent, destination, installedFileMode(executable));
  // Sized to the file and left uninitialised: a bundle has thousands of small files, and a zeroed buffer of
  // the full chunk for each cost more than copying them.
  const auto length = static_cast<std::size_t>(std::clamp<std::int64_t>(bytes + 1, 1, chunkSize));
  auto chunk = std::make_unique_for_overwrite<char[]>(length);
  std::int64_t copied = 0;
  bool readable = true;
  for (;;) {
    ssize_t count = ::read(in.get(), chunk.get(), length);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) readable = false;
    if (count <= 0) break;
    hash.feed(chunk.get(), static_cast<std::size_t>(count));
    writeAll(out.get(), {chunk.get(), static_cast<std::size_t>(count)}, destination);
    copied += count;
  }
  // The bytes that were read are the bytes that were written: a source changed meanwhile shows here.
  if (readable && copied == bytes && hash.finishHex() == sha256) return stampThrough(out.get(), destination);
  out.reset();
  ::unlinkat(parent.fd, parent.name.c_str(), 0);
  return std::nullopt;
}

std::optional<ObjectStamp> unpackVerified(const ZstdInput& compressed, int bundle,
                                          const std::string& destination, const std::string& sha256,
                                          std::int64_t bytes, bool executable, std::string_view base) {
  Parent parent = parentOf(bundle, destination);
  UniqueFd out = createFile(parent, destination, installedFileMode(executable));
  bool proved = false;
  try {
    // A small file is hashed on the way; a large one beside its decompression.
    Sha256Stream hash;
    std::optional<FollowingHash> following;
    if (bytes >= followedBytes) following.emplace(out.get(), destination);
    std::int64_t reached = 0;
    zstdDecompressFile(compressed, out.get(), bytes, base, [&](std::string_view produced) {
      reached += static_cast<std::int64_t>(produced.size());
      if (following) {
        following->reached(reached);
      } else {
        hash.feed(produced.data(), produced.size());
      }
    });
    proved = (following ? following->finishHex() : hash.finishHex()) == sha256;
  } catch (const ZstdRefused&) {
  } catch (...) {
    out.reset();
    ::unlinkat(parent.fd, parent.name.c_str(), 0);
    throw;
  }
  if (proved) return stampThrough(out.get(), destination);
  out.reset();
  ::unlinkat(parent.fd, parent.name.c_str(), 0);
  return std::nullopt;
}

std::optional<ObjectStamp> unpackVerified(const std::string& compressed, int bundle,
                                          const std::string& destination, const std::string& sha256,
                                          std::int64_t bytes, bool executable, std::string_view base) {
  UniqueFd in(::open(compressed.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!in || ::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return unpackVerified(zstdFileInput(in.get()), bundle, destination, sha256, bytes, executable, base);
}

bool unpackVerified(const std::string& compressed, const std::string& destination, const std::string& sha256,
                    std::int64_t bytes, bool executable, std::string_view base) {
  UniqueFd folder = openParentFolder(destination);
  return unpackVerified(compressed, folder.get(), lastComponent(destination), sha256, bytes, executable, base)
      .has_value();
}

std::vector<std::optional<ObjectStamp>> copyAllVerified(int bundle, const std::vector<VerifiedCopy>& copies) {
  std::vector<std::optional<ObjectStamp>> copied(copies.size());
  std::vector<std::exception_ptr> errors(copies.size());
  {
    // A single copy is made on this thread; a queued copy holds nothing open.
    const auto sharing =
        static_cast<unsigned>(std::min<std::size_t>(copies.size(), WorkerPool::maximumWorkers));
    WorkerPool pool(sharing > 1 ? sharing : 0);
    for (std::size_t i = 0; i < copies.size(); ++i) {
      pool.submit([&, i](unsigned) {
        const VerifiedCopy& c = copies[i];
        try {
          copied[i] = copyVerified(c.source, bundle, c.destination, c.sha256, c.bytes, c.executable);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      });
    }
    pool.finish();
  }
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return copied;
}

}  // namespace zolta
