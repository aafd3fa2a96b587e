#pragma once

// The C++ face of the hand-off library (zolta-handoff.h): one object per hand-off, failures as exceptions.
// The steps, in order, are those of the C interface: the permit is made on construction, then optionally
// placePreparedPayload(), startInstaller(), waitForReady(); the client then saves its work and quits.
// withdraw() calls the update off; removeFolder() clears what is left once it is over.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "zolta-handoff.h"

namespace zolta::client {

class HandoffError : public std::runtime_error {
 public:
  HandoffError(zolta_handoff_status status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  zolta_handoff_status status() const { return status_; }

 private:
  zolta_handoff_status status_;
};

class Handoff {
 public:
  // Makes the private permit folder below `parentFolder` and the permit inside it.
  explicit Handoff(const std::string& parentFolder) : handle_(zolta_handoff_new(), zolta_handoff_free) {
    if (!handle_) throw std::bad_alloc();
    check(zolta_handoff_create_permit(handle_.get(), parentFolder.c_str()));
  }

  std::string folder() const { return zolta_handoff_folder(handle_.get()); }
  std::string permit() const { return zolta_handoff_permit(handle_.get()); }
  std::string token() const { return zolta_handoff_token(handle_.get()); }
  std::string readyFile() const { return zolta_handoff_ready_file(handle_.get()); }

  // Copies `package` beside the permit (as `name`, else under its own name); returns the copy's path.
  std::string placePreparedPayload(const std::string& package, const std::string& name = {}) {
    check(zolta_handoff_place_payload(handle_.get(), package.c_str(), name.empty() ? nullptr : name.c_str()));
    return zolta_handoff_payload(handle_.get());
  }

  // Starts the installer for the client bundle `target` whose process is `clientPid`; returns its pid.
  pid_t startInstaller(const std::string& installer, const std::string& target, pid_t clientPid) {
    check(zolta_handoff_start_installer(handle_.get(), installer.c_str(), target.c_str(), clientPid));
    return zolta_handoff_installer_pid(handle_.get());
  }

  // True once the installer has answered; false when `timeout` passes first. An installer that ended
  // without answering is the HandoffError ZOLTA_HANDOFF_INSTALLER_EXITED; installerStatus() says how it
  // ended.
  bool waitForReady(std::chrono::milliseconds timeout) {
    auto status = zolta_handoff_wait_ready(handle_.get(), static_cast<long>(timeout.count()));
    if (status == ZOLTA_HANDOFF_TIMED_OUT) return false;
    check(status);
    return true;
  }

  // The installer's exit status (128 + N for signal N) once it ended without answering; -1 otherwise.
  int installerStatus() const { return zolta_handoff_installer_status(handle_.get()); }

  // For the relaunched client, once it is really up: true once the installer took the confirmation, false
  // when no installer waits for one (harmless). A refusal or an unreachable installer is a HandoffError.
  static bool confirmHealthy() {
    auto status = zolta_handoff_confirm_healthy();
    if (status == ZOLTA_HANDOFF_NO_PROBATION) return false;
    if (status != ZOLTA_HANDOFF_OK) throw HandoffError(status, zolta_handoff_status_text(status));
    return true;
  }

  // At the client's start: why the new version failed, when this is the previous version put back in its
  // place and relaunched; nothing otherwise.
  static std::optional<std::string> rollbackCause() {
    const char* cause = zolta_handoff_rollback_cause();
    return cause ? std::optional<std::string>(cause) : std::nullopt;
  }

  void withdraw() { check(zolta_handoff_withdraw(handle_.get())); }
  void removeFolder() { check(zolta_handoff_remove_folder(handle_.get())); }

 private:
  void check(zolta_handoff_status status) const {
    if (status != ZOLTA_HANDOFF_OK) throw HandoffError(status, zolta_handoff_error(handle_.get()));
  }

  std::unique_ptr<zolta_handoff, void (*)(zolta_handoff*)> handle_;
};

}  // namespace zolta::client
