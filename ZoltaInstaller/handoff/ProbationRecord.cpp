/*
 * Stores the state of one probation as key=value lines in a single file in the cache. begin()
 * fills a record from the running process and the folder now at the target, encode() and decode()
 * turn it into text and back, and the save, load and remove functions handle the file. Saving goes
 * through a temporary file and a rename, so the record's own name does not show a half-written
 * text.
 */
#include "handoff/ProbationRecord.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>

#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/LinuxWorkspace.h"
#include "platform/UniqueFd.h"
#include "platform/Uuid.h"

namespace zolta {

namespace {

constexpr const char* recordName = "probation.record";

// Syncing the folder makes a rename or removal inside it durable. This is best effort: a folder
// that cannot be opened or synced raises no error.
void syncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

// Call it once the new version is in place, because whatever folder is at the target now is the
// one pinned. Throws if nothing is there.
ProbationRecord ProbationRecord::begin(const std::string& target, const std::string& previous,
                                       const std::string& release) {
  struct stat status {};
  if (::lstat(target.c_str(), &status) != 0) throw posixError(errno, target);
  ProbationRecord record;
  record.target = target;
  record.previous = previous;
  // Lies in the target's own folder: for /Applications/A.app the name starts with
  // /Applications/.ZoltaNext-failed- and ends with a random UUID and .app.
  record.failed = joinPath(parentPath(target), ".ZoltaNext-failed-" + randomUuid() + ".app");
  record.release = release;
  record.device = status.st_dev;
  record.inode = status.st_ino;
  record.installer = ::getpid();
  // Pids are reused, so the start time is kept beside the pid to tell this installer from a later
  // process with the same number.
  record.installerStart = processStartTime(::getpid()).value_or(0);
  return record;
}

// The keys must match the list that decode() requires.
std::string ProbationRecord::encode() const {
  std::ostringstream text;
  text << "target=" << target << "\nprevious=" << previous << "\nfailed=" << failed << "\nrelease=" << release
       << "\ndevice=" << device << "\ninode=" << inode << "\ninstaller=" << installer
       << "\ninstallerStart=" << installerStart << "\nstate=" << (rollingBack ? "rollingBack" : "probation")
       << "\n";
  return text.str();
}

// Splits each line at its first equals sign, so target=/a=b.app yields /a=b.app. Lines without one
// are skipped, unknown keys are ignored and a repeated key takes its last value.
std::optional<ProbationRecord> ProbationRecord::decode(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  for (const char* key : {"target", "previous", "failed", "release", "device", "inode", "installer",
                          "installerStart", "state"}) {
    if (!fields.contains(key)) return std::nullopt;
  }
  // The swap back renames these paths, and a relative one would depend on the working directory.
  for (const char* key : {"target", "previous", "failed"}) {
    if (fields[key].empty() || fields[key].front() != '/') return std::nullopt;
  }
  ProbationRecord record;
  record.target = fields["target"];
  record.previous = fields["previous"];
  record.failed = fields["failed"];
  record.release = fields["release"];
  // The conversions throw on text that does not start with a number and on values out of range;
  // either makes the record invalid.
  try {
    record.device = std::stoull(fields["device"]);
    record.inode = std::stoull(fields["inode"]);
    record.installer = static_cast<pid_t>(std::stol(fields["installer"]));
    record.installerStart = std::stoull(fields["installerStart"]);
  } catch (...) {
    return std::nullopt;
  }
  // Another state is refused instead of being taken for a plain probation.
  if (fields["state"] != "probation" && fields["state"] != "rollingBack") return std::nullopt;
  record.rollingBack = fields["state"] == "rollingBack";
  return record;
}

std::string probationRecordPath(const std::string& cache) {
  return joinPath(cache, recordName);
}

void saveProbationRecord(const std::string& cache, const ProbationRecord& record) {
  createDirectories(cache);
  // Same folder as the record, so the rename stays on one file system and can replace it in one
  // step.
  const std::string written = joinPath(cache, std::string(".") + recordName + "-" + randomUuid());
  writeNewFile(written, record.encode());
  if (::rename(written.c_str(), probationRecordPath(cache).c_str()) != 0) {
    // Kept first, since unlink may overwrite errno.
    int error = errno;
    ::unlink(written.c_str());
    throw posixError(error, probationRecordPath(cache));
  }
  syncFolder(cache);
}

// Gives nothing both for a missing file and for one that does not decode; a caller that must tell
// them apart checks whether the file exists.
std::optional<ProbationRecord> loadProbationRecord(const std::string& cache) {
  if (!itemExists(probationRecordPath(cache))) return std::nullopt;
  return ProbationRecord::decode(readFile(probationRecordPath(cache)));
}

// A record already gone is no error, so removal can be repeated.
void removeProbationRecord(const std::string& cache) {
  if (::unlink(probationRecordPath(cache).c_str()) != 0 && errno != ENOENT) {
    throw posixError(errno, probationRecordPath(cache));
  }
  syncFolder(cache);
}

}  // namespace zolta
