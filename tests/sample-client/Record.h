#pragma once

#include <optional>
#include <string>

namespace zolta::sample {

// Where the client records itself: the `--record FILE` argument, else $SAMPLE_CLIENT_RECORD, else the path
// written in the bundle's Contents/Resources/record-path (a relaunch passes neither argument nor variable
// of its own). Nothing when none is given.
std::optional<std::string> recordPath(const std::optional<std::string>& argument, const std::string& bundle);

// Writes "pid=<pid>" and then one "NAME=VALUE" line per environment variable to `path`, atomically (a
// reader never sees half a record).
void writeRecord(const std::string& path);

}  // namespace zolta::sample
