#pragma once

#include <sys/types.h>

#include <string>

#include "platform/UniqueFd.h"

namespace zolta {

// The variable that names the listening socket in the relaunched client's environment; the hand-off library
// reads it when the client confirms that it is healthy.
inline constexpr const char* probationSocketVariable = "ZOLTA_PROBATION_SOCKET";
// Given to the previous version relaunched after a rollback: why the new version failed.
inline constexpr const char* rollbackCauseVariable = "ZOLTA_ROLLBACK_CAUSE";

// The installer's end of a probation: a Unix stream socket under a fresh name in a folder only this user can
// enter. Only the process set by `expect` may confirm; any other peer (another user, another process, a
// client of an earlier hand-off) is answered 'N', logged and closed. The socket is removed on destruction, so
// nothing can confirm once the probation is over; so is the folder, unless another installer's socket is in
// it.
class ConfirmationListener {
 public:
  // Makes `folder` (0700) if needed, refuses it unless it is a folder of ours that no one else can enter,
  // and listens in it.
  explicit ConfirmationListener(const std::string& folder);
  ~ConfirmationListener();
  ConfirmationListener(const ConfirmationListener&) = delete;
  ConfirmationListener& operator=(const ConfirmationListener&) = delete;

  const std::string& path() const { return path_; }
  void expect(pid_t pid) { expected_ = pid; }

  // Waits at most `seconds` for peers; true as soon as the expected process has confirmed. Any thread, but
  // one at a time.
  bool waitForConfirmation(double seconds);

 private:
  bool answer(int connection);

  std::string folderPath_;
  UniqueFd folder_;
  UniqueFd socket_;
  std::string name_;
  std::string path_;
  pid_t expected_ = 0;
};

// The path through which a socket in the folder open at `folder` is reached whatever the folder's length: the
// kernel resolves the descriptor's link, and a socket address holds at most 107 bytes.
std::string socketPathThrough(int folder, const std::string& name);

}  // namespace zolta
