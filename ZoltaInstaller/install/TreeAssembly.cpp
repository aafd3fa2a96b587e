#include "install/TreeAssembly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <thread>

#include "payload/Digest.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Zstd.h"

namespace zolta {

namespace {

constexpr std::int64_t chunkSize = 1024 * 1024;

void writeAll(int fd, const char* data, std::size_t length, const std::string& path) {
  std::size_t written = 0;
  while (written < length) {
    ssize_t n = ::write(fd, data + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw posixError(errno, path);
    written += static_cast<std::size_t>(n);
  }
}

UniqueFd openFolderAt(int parent, const std::string& name, const std::string& path) {
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) throw posixError(errno, path);
  return folder;
}

// The folder that holds `path` (relative to the bundle folder), reached one component at a time without
// following a link, and the last component's name in it.
struct Parent {
  UniqueFd held;  // empty when the parent is the bundle folder itself
  int fd = -1;
  std::string name;
};

Parent parentOf(int bundle, const std::string& path) {
  Parent parent{UniqueFd(), bundle, {}};
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
    parent.held = openFolderAt(parent.fd, path.substr(start, slash - start), path);
    parent.fd = parent.held.get();
    start = slash + 1;
  }
  parent.name = path.substr(start);
  return parent;
}

void createFolder(int bundle, const std::string& path) {
  Parent parent = parentOf(bundle, path);
  if (::mkdirat(parent.fd, parent.name.c_str(), 0755) != 0) throw posixError(errno, path);
  // Set explicitly: the umask must not decide what the signature check later compares.
  if (::fchmod(openFolderAt(parent.fd, parent.name, path).get(), 0755) != 0) throw posixError(errno, path);
}

// Opened for reading too: an unpacked file is written through a mapping.
UniqueFd createFile(const Parent& parent, const std::string& path, mode_t mode) {
  UniqueFd fd(
      ::openat(parent.fd, parent.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw posixError(errno, path);
  if (::fchmod(fd.get(), mode) != 0) throw posixError(errno, path);
  return fd;
}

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

void createLinks(int bundle, const ResourceMap& record) {
  for (const auto& [path, entry] : record) {
    if (entry.kind != ResourceEntry::Kind::link) continue;
    Parent parent = parentOf(bundle, path);
    if (::symlinkat(entry.target.c_str(), parent.fd, parent.name.c_str()) != 0) throw posixError(errno, path);
  }
}

void writeSignature(int bundle, std::string_view codeResources, std::string_view codeSignature) {
  createFolder(bundle, std::string(signatureFolder));
  auto write = [bundle](std::string_view path, std::string_view content) {
    Parent parent = parentOf(bundle, std::string(path));
    writeNewFileAt(parent.fd, parent.name, content);
  };
  write(codeResourcesFile, codeResources);
  write(codeSignatureFile, codeSignature);
}

bool copyVerified(const std::string& source, int bundle, const std::string& destination,
                  const std::string& sha256, std::int64_t bytes, bool executable) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer that never comes; a regular file ignores it.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!in || ::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != bytes)
    return false;
  Sha256Stream hash;
  Parent parent = parentOf(bundle, destination);
  UniqueFd out = createFile(parent, destination, executable ? 0755 : 0644);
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
    writeAll(out.get(), chunk.get(), static_cast<std::size_t>(count), destination);
    copied += count;
  }
  // The bytes that were read are the bytes that were written: a source changed meanwhile shows here.
  if (readable && copied == bytes && hash.finishHex() == sha256) return true;
  out.reset();
  ::unlinkat(parent.fd, parent.name.c_str(), 0);
  return false;
}

bool copyVerified(const std::string& source, const std::string& destination, const std::string& sha256,
                  std::int64_t bytes, bool executable) {
  UniqueFd folder = openParentFolder(destination);
  return copyVerified(source, folder.get(), lastComponent(destination), sha256, bytes, executable);
}

bool unpackVerified(const std::string& compressed, int bundle, const std::string& destination,
                    const std::string& sha256, std::int64_t bytes, bool executable, std::string_view base) {
  UniqueFd in(::open(compressed.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!in || ::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  Parent parent = parentOf(bundle, destination);
  UniqueFd out = createFile(parent, destination, executable ? 0755 : 0644);
  bool proved = false;
  try {
    Sha256Stream hash;
    zstdDecompressFile(in.get(), out.get(), bytes, base,
                       [&hash](std::string_view produced) { hash.feed(produced.data(), produced.size()); });
    proved = hash.finishHex() == sha256;
  } catch (const ZstdRefused&) {
  } catch (...) {
    out.reset();
    ::unlinkat(parent.fd, parent.name.c_str(), 0);
    throw;
  }
  if (!proved) {
    out.reset();
    ::unlinkat(parent.fd, parent.name.c_str(), 0);
  }
  return proved;
}

bool unpackVerified(const std::string& compressed, const std::string& destination, const std::string& sha256,
                    std::int64_t bytes, bool executable, std::string_view base) {
  UniqueFd folder = openParentFolder(destination);
  return unpackVerified(compressed, folder.get(), lastComponent(destination), sha256, bytes, executable,
                        base);
}

std::vector<bool> copyAllVerified(int bundle, const std::vector<VerifiedCopy>& copies) {
  std::vector<char> copied(copies.size(), 0);
  std::vector<std::exception_ptr> errors(copies.size());
  std::atomic<std::size_t> next = 0;
  auto work = [&] {
    for (std::size_t i = next++; i < copies.size(); i = next++) {
      const VerifiedCopy& c = copies[i];
      try {
        copied[i] = copyVerified(c.source, bundle, c.destination, c.sha256, c.bytes, c.executable);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < cores && i < copies.size(); ++i) workers.emplace_back(work);
  work();
  for (auto& worker : workers) worker.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return {copied.begin(), copied.end()};
}

}  // namespace zolta
