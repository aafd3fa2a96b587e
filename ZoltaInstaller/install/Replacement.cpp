/*
 * Swaps a bundle into place through a caller-supplied move step, and undoes the first move when
 * the second fails. After a successful undo the caller gets the second move's own exception;
 * otherwise it gets a failure that names where the old bundle lies.
 */
#include "install/Replacement.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Uuid.h"

namespace zolta {

void moveItem(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    throw posixError(errno, from);
  }
}

std::optional<std::string> replaceApplication(const std::string& staged, const std::string& destination,
                                              const MoveStep& move) {
  std::optional<std::string> backup;
  if (itemExists(destination)) {
    if (isSymbolicLink(destination)) throw failure("现有应用路径异常，安装已停止。");
    const std::string aside = joinPath(parentPath(destination), ".ZoltaNext-before-" + randomUuid() + ".app");
    move(destination, aside);
    // Set only once the move has returned: if it throws, the exception leaves here and no rollback
    // is tried.
    backup = aside;
    logLine("swap: previous application kept as " + aside);
  }
  try {
    move(staged, destination);
    logLine("swap: new application in place at " + destination);
  } catch (...) {
    logFailure("swap", std::current_exception());
    if (!backup) throw;
    // Held by name because the handler below deals with a second exception, while the caller
    // should learn why the move in failed.
    const std::exception_ptr moveIn = std::current_exception();
    try {
      move(*backup, destination);
      logLine("rollback: previous application restored at " + destination);
    } catch (...) {
      logFailure("rollback", std::current_exception());
      throw failure("更新未完成，原应用已保留在：" + *backup + "。请恢复原应用后重新检查更新。");
    }
    std::rethrow_exception(moveIn);
  }
  return backup;
}

}  // namespace zolta
