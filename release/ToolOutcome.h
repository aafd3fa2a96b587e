#pragma once

#include <exception>
#include <string>

namespace zolta::release {

// The exit statuses of the vendor's tools (zolta-release, zolta-codesign). An interrupted run (SIGINT,
// SIGTERM, SIGHUP) ends by the signal itself, which a shell reports as 128 + its number.
inline constexpr int doneStatus = 0;
inline constexpr int refusedStatus = 1;      // an input breaks a rule, or is missing
inline constexpr int usageStatus = 2;        // the command line is wrong
inline constexpr int systemErrorStatus = 3;  // reading, writing or running a tool failed

// How a tool ends for what its run threw: the status and the line after the tool's name, "refused: ..." or
// "error: ..." (with the system's text and the path for a failed read or write).
struct ToolOutcome {
  int status = refusedStatus;
  std::string text;
};
ToolOutcome outcomeOf(std::exception_ptr thrown);

}  // namespace zolta::release
