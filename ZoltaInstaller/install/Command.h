#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.h"

namespace zolta {

// Runs the tool at the absolute path `tool` with exactly `arguments` (no shell, no quoting, no expansion) and
// returns the bytes it wrote to its standard output. Standard error goes to /dev/null; standard input and the
// environment are inherited. The output is read to its end before the tool is waited for, so output far
// larger than a pipe's buffer cannot stall. Blocks until the tool has exited; no time-out. The tool ends with
// the installer: when the installer dies (killed, crashed), the system kills the tool too.
// Throws the platform's error when the tool cannot be started, and the tool failure for the last path
// component of `tool` when it exits with a status other than 0 (or is killed), its cause naming the status.
std::string command(const std::string& tool, const std::vector<std::string>& arguments);

// The same, for a real program that does the work of another tool on this platform (`cp` copying for
// `ditto`, `unsquashfs` attaching for `hdiutil`): a non-zero exit is the tool failure for `toolName`, so the
// message names the tool the user-facing texts speak of. A start failure is still the platform's error.
std::string command(const std::string& tool, const std::vector<std::string>& arguments,
                    std::string_view toolName);

// Runs `operation`, work that a library does on this platform in place of the tool `toolName` (the zip
// listing for `zipinfo`, the signature check for `codesign`, the execution assessment for `spctl`), and
// returns its result. Any refusal the operation throws becomes the tool failure for `toolName`, exactly as
// if the tool had exited with a non-zero status; nothing of the refusal's own text reaches the message, which
// the user sees, but all of it is the failure's cause, which the support log records.
template <typename Operation>
decltype(auto) asTool(std::string_view toolName, Operation&& operation) {
  try {
    return std::forward<Operation>(operation)();
  } catch (...) {
    rethrowAsToolFailure(toolName);
  }
}

}  // namespace zolta
