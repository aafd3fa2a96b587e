#include "payload/Digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "platform/Error.h"
#include "platform/UniqueFd.h"

namespace zolta {
namespace {

constexpr std::size_t chunkSize = 4 * 1024 * 1024;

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

std::string digest(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw posixError(errno, path);
  Sha256Stream hash;
  std::vector<unsigned char> chunk(chunkSize);
  for (;;) {
    ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw posixError(errno, path);
    }
    if (count == 0) break;
    hash.feed(chunk.data(), static_cast<std::size_t>(count));
  }
  return hash.finishHex();
}

std::string sha256Hex(std::string_view bytes) {
  Sha256Stream hash;
  hash.feed(bytes.data(), bytes.size());
  return hash.finishHex();
}

}  // namespace zolta
