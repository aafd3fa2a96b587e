#include "payload/Digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/Error.h"
#include "platform/UniqueFd.h"
#include "platform/WorkerPool.h"

namespace zolta {
namespace {

constexpr std::size_t chunkSize = 256 * 1024;
constexpr std::size_t chunksInFlight = 4;

EVP_MD_CTX* asContext(void* context) {
  return static_cast<EVP_MD_CTX*>(context);
}

}  // namespace

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(asContext(context_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(asContext(context_));
    throw std::bad_alloc();
  }
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(asContext(context_));
}

void Sha256Stream::feed(const void* data, std::size_t length) {
  if (EVP_DigestUpdate(asContext(context_), data, length) != 1) throw std::bad_alloc();
}

std::string Sha256Stream::finishHex() {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(asContext(context_), value, &length) != 1) throw std::bad_alloc();
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(digits[value[i] >> 4]);
    text.push_back(digits[value[i] & 0x0f]);
  }
  return text;
}

namespace {

// Chunks read by one thread and hashed by another: the copy out of the page cache no longer waits for the
// hash, nor the hash for the copy. A ring of a few chunks bounds the memory.
class ChunkRing {
 public:
  ChunkRing() : chunks_(chunksInFlight, std::vector<unsigned char>(chunkSize)), lengths_(chunksInFlight) {}

  // Reads `fd` to its end into the ring; the error, if any, is reported to the hashing side.
  void fill(int fd) noexcept {
    for (std::size_t next = 0;; ++next) {
      std::vector<unsigned char>& chunk = chunks_[next % chunksInFlight];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return next - hashed_ < chunksInFlight || stopped_; });
        if (stopped_) return;
      }
      ssize_t count;
      do count = ::read(fd, chunk.data(), chunk.size());
      while (count < 0 && errno == EINTR);
      std::lock_guard lock(mutex_);
      if (count <= 0) {
        error_ = count < 0 ? errno : 0;
        ended_ = true;
      } else {
        lengths_[next % chunksInFlight] = static_cast<std::size_t>(count);
        ++filled_;
      }
      changed_.notify_all();
      if (count <= 0) return;
    }
  }

  // Feeds every chunk to `hash` in order; the read's error number at the end, 0 when none.
  int drain(Sha256Stream& hash) {
    for (std::size_t next = 0;; ++next) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return filled_ > next || ended_; });
        if (filled_ <= next) return error_;
      }
      hash.feed(chunks_[next % chunksInFlight].data(), lengths_[next % chunksInFlight]);
      std::lock_guard lock(mutex_);
      ++hashed_;
      changed_.notify_all();
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  std::vector<std::vector<unsigned char>> chunks_;
  std::vector<std::size_t> lengths_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t filled_ = 0;
  std::size_t hashed_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
  int error_ = 0;
};

// Reads `fd` to its end and hashes it on this thread alone; the read's error number at the end, 0 when none.
int readAndHash(int fd, Sha256Stream& hash) {
  std::vector<unsigned char> chunk(chunkSize);
  for (;;) {
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) return 0;
    hash.feed(chunk.data(), static_cast<std::size_t>(count));
  }
}

}  // namespace

std::string digest(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw posixError(errno, path);
  return digest(file.get(), path);
}

std::string digest(int file, const std::string& path) {
  if (::lseek(file, 0, SEEK_SET) != 0) throw posixError(errno, path);
  Sha256Stream hash;
  // A file that the ring holds at once gains nothing from a reader beside the hash, which would cost a
  // thread and the ring's buffers for each of many small files.
  struct stat status {};
  if (::fstat(file, &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size <= static_cast<off_t>(chunkSize * chunksInFlight)) {
    if (const int error = readAndHash(file, hash); error != 0) throw posixError(error, path);
    return hash.finishHex();
  }
  ChunkRing ring;
  WorkerPool reader(1);  // after the ring: it ends before the ring goes
  int error = 0;
  if (reader.threads() == 0) {
    // No thread to read beside the hash: this one does both, in turn.
    error = readAndHash(file, hash);
  } else {
    reader.submit([&](unsigned) { ring.fill(file); });
    try {
      error = ring.drain(hash);
    } catch (...) {
      ring.stop();
      throw;  // the reader ends, and is waited for, before the ring goes
    }
    reader.finish();
  }
  if (error != 0) throw posixError(error, path);
  return hash.finishHex();
}

std::string sha256Hex(std::string_view bytes) {
  Sha256Stream hash;
  hash.feed(bytes.data(), bytes.size());
  return hash.finishHex();
}

}  // namespace zolta
