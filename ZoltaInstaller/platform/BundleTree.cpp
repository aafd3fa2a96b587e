#include "platform/BundleTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "platform/Error.h"
#include "platform/UniqueFd.h"

namespace zolta {
namespace {

// Links followed while resolving one link, as the kernel allows.
constexpr int maximumLinkHops = 40;

[[noreturn]] void refuseOpen(int err, std::string_view path) {
  if (err == ELOOP) throw SignatureRefused(std::string(path) + " is a symbolic link");
  throw SignatureRefused(std::string(path) + ": " + std::strerror(err));
}

UniqueFd openBundleFolder(const std::string& bundle) {
  UniqueFd fd(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) refuseOpen(errno, bundle);
  return fd;
}

// `buffer` is the scanner's one read buffer: a fresh megabyte per file would be allocated and zeroed
// thousands of times per bundle.
std::string sha256Hex(int fd, const std::string& path, std::vector<unsigned char>& buffer) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw posixError(ENOMEM);
  for (;;) {
    ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw posixError(errno, path);
    }
    if (count == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xf];
  }
  return text;
}

struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::vector<std::string> folderNames(int folderFd, const std::string& path) {
  int listingFd = ::dup(folderFd);
  if (listingFd < 0) throw posixError(errno, path);
  std::unique_ptr<DIR, CloseFolder> listing(::fdopendir(listingFd));
  if (!listing) {
    int err = errno;
    ::close(listingFd);
    throw posixError(err, path);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* item = ::readdir(listing.get())) {
    std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) throw posixError(errno, path);
  return names;
}

class TreeScanner {
 public:
  TreeScanner(const std::string& bundle, const ResourceLimits& limits) : bundle_(bundle), limits_(limits) {}

  ResourceMap scan() {
    UniqueFd root = openBundleFolder(bundle_);
    scanFolder(root.get(), "", 0);
    return std::move(entries_);
  }

 private:
  void scanFolder(int folderFd, const std::string& prefix, std::size_t depth) {
    for (const std::string& name : folderNames(folderFd, bundle_ + "/" + prefix)) {
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (entries_.size() >= limits_.entries) throw SignatureRefused("the bundle holds too many objects");
      if (path.size() > limits_.pathBytes || depth + 1 > limits_.pathComponents) {
        throw SignatureRefused(path + ": path too long or too deep");
      }
      struct stat status {};
      if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) throw posixError(errno, path);
      if (S_ISDIR(status.st_mode)) {
        entries_[path] = ResourceEntry{ResourceEntry::Kind::folder, {}, false, {}};
        UniqueFd child(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) refuseOpen(errno, path);
        requireUnchanged(child.get(), status, path);
        scanFolder(child.get(), path, depth + 1);
      } else if (S_ISREG(status.st_mode)) {
        UniqueFd file(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) refuseOpen(errno, path);
        struct stat opened = requireUnchanged(file.get(), status, path);
        entries_[path] = ResourceEntry{ResourceEntry::Kind::file,
                                       sha256Hex(file.get(), path, buffer_),
                                       (opened.st_mode & 0111) != 0,
                                       {}};
      } else if (S_ISLNK(status.st_mode)) {
        std::string target(limits_.linkTargetBytes + 1, '\0');
        ssize_t length = ::readlinkat(folderFd, name.c_str(), target.data(), target.size());
        if (length < 0) throw posixError(errno, path);
        if (static_cast<std::size_t>(length) > limits_.linkTargetBytes) {
          throw SignatureRefused(path + ": link text too long");
        }
        target.resize(static_cast<std::size_t>(length));
        entries_[path] = ResourceEntry{ResourceEntry::Kind::link, {}, false, std::move(target)};
      } else {
        throw SignatureRefused(path + " is neither a file, a folder nor a link");
      }
    }
  }

  // The object opened must be the one listed: a swap between the two is refused, not followed.
  static struct stat requireUnchanged(int fd, const struct stat& listed, const std::string& path) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) throw posixError(errno, path);
    if (!sameObject(opened, listed) || (opened.st_mode & S_IFMT) != (listed.st_mode & S_IFMT)) {
      throw SignatureRefused(path + " changed while it was read");
    }
    return opened;
  }

  const std::string& bundle_;
  const ResourceLimits& limits_;
  ResourceMap entries_;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(1 << 20);
};

std::deque<std::string> splitPath(std::string_view path) {
  std::deque<std::string> components;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    components.emplace_back(path.substr(start, slash == path.npos ? path.npos : slash - start));
    if (slash == path.npos) return components;
    start = slash + 1;
  }
}

std::string joinComponents(const std::vector<std::string>& components) {
  std::string path;
  for (const auto& component : components) {
    if (!path.empty()) path += '/';
    path += component;
  }
  return path;
}

void requireLinkInside(const ResourceMap& entries, const std::string& linkPath, const std::string& target) {
  auto refuse = [&](const char* why) { throw SignatureRefused(linkPath + " -> " + target + ": " + why); };
  std::vector<std::string> current;  // the real folder reached so far, from the bundle folder
  std::deque<std::string> pending = splitPath(linkPath);
  pending.pop_back();
  for (auto& component : pending) current.push_back(std::move(component));
  if (target.front() == '/') refuse("absolute link");
  pending = splitPath(target);
  int hops = 1;
  while (!pending.empty()) {
    std::string component = std::move(pending.front());
    pending.pop_front();
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (current.empty()) refuse("leaves the bundle");
      current.pop_back();
      continue;
    }
    current.push_back(component);
    auto found = entries.find(joinComponents(current));
    if (found == entries.end()) refuse("resolves to nothing in the bundle");
    const ResourceEntry& entry = found->second;
    if (entry.kind == ResourceEntry::Kind::link) {
      current.pop_back();
      if (++hops > maximumLinkHops) refuse("too many levels of links");
      if (entry.target.empty() || entry.target.front() == '/') refuse("leads to an absolute link");
      std::deque<std::string> inner = splitPath(entry.target);
      pending.insert(pending.begin(), inner.begin(), inner.end());
    } else if (entry.kind == ResourceEntry::Kind::file && !pending.empty()) {
      refuse("goes through a file");
    }
  }
}

}  // namespace

ResourceMap scanBundleTree(const std::string& bundle, const ResourceLimits& limits) {
  return TreeScanner(bundle, limits).scan();
}

void requireLinksInside(const ResourceMap& entries) {
  for (const auto& [path, entry] : entries) {
    if (entry.kind == ResourceEntry::Kind::link) requireLinkInside(entries, path, entry.target);
  }
}

ResourceMap subtree(const ResourceMap& entries, const std::string& folder) {
  std::string prefix = folder + "/";
  ResourceMap below;
  for (auto it = entries.lower_bound(prefix); it != entries.end() && it->first.starts_with(prefix); ++it) {
    below.emplace_hint(below.end(), it->first.substr(prefix.size()), it->second);
  }
  return below;
}

std::string readBundleFile(const std::string& bundle, std::string_view relative, std::size_t limit) {
  UniqueFd folder = openBundleFolder(bundle);
  std::deque<std::string> components = splitPath(relative);
  std::string fileName = std::move(components.back());
  components.pop_back();
  for (const auto& component : components) {
    UniqueFd next(::openat(folder.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) refuseOpen(errno, relative);
    folder = std::move(next);
  }
  UniqueFd file(::openat(folder.get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) refuseOpen(errno, relative);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw posixError(errno, relative);
  if (!S_ISREG(status.st_mode)) throw SignatureRefused(std::string(relative) + " is not a regular file");
  if (static_cast<std::size_t>(status.st_size) > limit) {
    throw SignatureRefused(std::string(relative) + " is larger than allowed");
  }
  std::string content;
  std::vector<char> buffer(65536);
  while (content.size() <= limit) {
    ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw posixError(errno, relative);
    }
    if (count == 0) return content;
    content.append(buffer.data(), static_cast<std::size_t>(count));
  }
  throw SignatureRefused(std::string(relative) + " is larger than allowed");
}

}  // namespace zolta
