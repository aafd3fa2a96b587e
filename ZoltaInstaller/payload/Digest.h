#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zolta {

// SHA-256 of the file at `path` as 64 lower-case hexadecimal digits. The file is read front to back once, in
// chunks of 256 KiB by a second thread a few chunks ahead of the hash (by the calling thread when none can
// start), so memory stays flat whatever its size. Opening or reading errors are thrown as the
// platform reports them.
std::string digest(const std::string& path);
// The same of the file open at `file`, read from its start; `path` names it in errors.
std::string digest(int file, const std::string& path);

// A SHA-256 computed piece by piece, for data that is hashed while it passes by (a copy).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void feed(const void* data, std::size_t length);
  // The digest of everything fed, in the hexadecimal form; once.
  std::string finishHex();

 private:
  void* context_;  // EVP_MD_CTX, kept out of this header
};

// SHA-256 of bytes held in memory, in the same hexadecimal form.
std::string sha256Hex(std::string_view bytes);

}  // namespace zolta
