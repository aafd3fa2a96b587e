#pragma once

#include <string>

#include "platform/UniqueFd.h"

namespace zolta {

// The exclusive lock that allows one installation per destination path, across installer processes. The
// lock file lives in the cache folder, named after the SHA-256 of the destination's path, and is never
// deleted; the lock is given up when the object is released or destroyed (and by the system if the process
// dies).
class InstallLock {
 public:
  InstallLock() = default;
  static InstallLock acquire(const std::string& cache, const std::string& destination);

  static std::string lockFilePath(const std::string& cache, const std::string& destination);

  bool held() const { return static_cast<bool>(fd_); }
  void release() noexcept;

  InstallLock(InstallLock&&) = default;
  InstallLock& operator=(InstallLock&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~InstallLock() { release(); }

 private:
  explicit InstallLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace zolta
