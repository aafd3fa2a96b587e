#pragma once

#include <cstddef>
#include <string>

namespace zolta {

// Makes SIGTERM, SIGINT and SIGHUP (unless ignored from the start) leave an "exit: signal N (NAME)" line in
// the log of `logFolder` before they end the process as they would have without it (same signal, same status
// for the parent). The line is written from the handler itself, with calls that are safe there only: the log
// file is opened anew below the folder's descriptor taken now, appended to with one write(2) and closed; the
// process-wide log and its lock are never touched, so a thread holding them cannot stall the exit. A log that
// cannot be written is skipped.
void logExitSignals(const std::string& logFolder);

// The line the handler writes for `signal` at `seconds`.`milliseconds` past the epoch by process `pid`, into
// `buffer` (at least `exitLineSize` bytes); its length. Formatted with no library call, as the handler needs.
inline constexpr std::size_t exitLineSize = 96;
std::size_t formatExitLine(char* buffer, long long seconds, int milliseconds, long long pid,
                           int signal) noexcept;

}  // namespace zolta
