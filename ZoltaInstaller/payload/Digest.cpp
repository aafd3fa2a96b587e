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

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext startSha256() {
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  return context;
}

void feed(EVP_MD_CTX* context, const void* data, std::size_t length) {
  if (EVP_DigestUpdate(context, data, length) != 1) throw std::bad_alloc();
}

std::string finishHex(EVP_MD_CTX* context) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, value, &length) != 1) throw std::bad_alloc();
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(digits[value[i] >> 4]);
    text.push_back(digits[value[i] & 0x0f]);
  }
  return text;
}

}  // namespace

std::string digest(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw posixError(errno, path);
  DigestContext context = startSha256();
  std::vector<unsigned char> chunk(chunkSize);
  for (;;) {
    ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw posixError(errno, path);
    }
    if (count == 0) break;
    feed(context.get(), chunk.data(), static_cast<std::size_t>(count));
  }
  return finishHex(context.get());
}

std::string sha256Hex(std::string_view bytes) {
  DigestContext context = startSha256();
  feed(context.get(), bytes.data(), bytes.size());
  return finishHex(context.get());
}

}  // namespace zolta
