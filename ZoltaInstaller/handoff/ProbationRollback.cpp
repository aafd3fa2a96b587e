/*
 * Undoes an update whose new version failed, and settles a record left by an installer that is
 * gone. finishLeftProbation() loads the record and leaves it alone, drops it, or passes it to
 * swapBack(). The record on disk is the shared state: it is marked before any folder moves and
 * removed last, so an interrupted swap back can be taken up again.
 */
#include "handoff/ProbationRollback.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/DesktopEntry.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/LinuxWorkspace.h"
#include "platform/Log.h"

namespace zolta {

namespace {

constexpr const char* failedReleasesFolder = "failed-releases";

// A rename keeps device and inode, so this recognizes the new version under whichever name it has.
// lstat does not follow links, so a link to the folder does not match.
bool isTheNewVersion(const std::string& path, const ProbationRecord& record) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_dev == record.device &&
         status.st_ino == record.inode;
}

void pass(const ProbationCheckpoint& checkpoint, std::string_view point) {
  if (checkpoint) checkpoint(point);
}

// The start time guards against another process that now has the recorded pid.
bool installerStillRuns(const ProbationRecord& record) {
  return record.installer > 0 && !processTerminated(record.installer, record.installerStart);
}

}  // namespace

// The mark is an empty file named by the digest; one that exists is left as it is, so repeating
// the call is harmless.
void rememberFailedRelease(const std::string& cache, const std::string& digest) {
  const std::string folder = joinPath(cache, failedReleasesFolder);
  createDirectories(folder);
  if (!itemExists(joinPath(folder, digest))) writeNewFile(joinPath(folder, digest), "");
}

bool releaseFailedBefore(const std::string& cache, const std::string& digest) {
  return !digest.empty() && itemExists(joinPath(joinPath(cache, failedReleasesFolder), digest));
}

void swapBack(const std::string& cache, ProbationRecord record, const ProbationCheckpoint& checkpoint) {
  // Must be saved before the exchange: a record still in the probation state would make
  // finishLeftProbation() drop it and leave the swap unfinished.
  if (!record.rollingBack) {
    record.rollingBack = true;
    saveProbationRecord(cache, record);
  }
  pass(checkpoint, "recorded");
  // Keeps a second run from exchanging the folders again. With the new version at inode 7 and the
  // previous at 5, the target holds 5 after the exchange, so this test fails and the step is
  // skipped.
  if (isTheNewVersion(record.target, record)) {
    if (!itemExists(record.previous)) throw failure("原版本已不在保留位置，无法自动恢复：" + record.previous);
    if (::renameat2(AT_FDCWD, record.target.c_str(), AT_FDCWD, record.previous.c_str(), RENAME_EXCHANGE) != 0)
      throw posixError(errno, record.target);
    logLine("rollback: previous version back at " + record.target);
  }
  pass(checkpoint, "exchanged");
  // The target holds the previous version again, whichever run put it back.
  registerApplication(record.target);
  // After the exchange inode 7 sits under the previous version's name. Once moved aside it no
  // longer matches here, and RENAME_NOREPLACE makes the move fail if the chosen name is taken.
  if (isTheNewVersion(record.previous, record)) {
    if (::renameat2(AT_FDCWD, record.previous.c_str(), AT_FDCWD, record.failed.c_str(), RENAME_NOREPLACE) !=
        0)
      throw posixError(errno, record.previous);
    logLine("rollback: failed version kept as " + record.failed);
  }
  pass(checkpoint, "keptFailed");
  // Comes before the record is removed; a stop between the two leaves the record, and the next run
  // repeats this step.
  rememberFailedRelease(cache, record.release);
  pass(checkpoint, "remembered");
  removeProbationRecord(cache);
  pass(checkpoint, "settled");
}

std::string finishLeftProbation(const std::string& cache) {
  std::optional<ProbationRecord> record;
  try {
    record = loadProbationRecord(cache);
  } catch (...) {
    logFailure("probation record", std::current_exception());
  }
  if (!record) {
    // No record but an existing file means it could not be read or decoded. It is removed so that
    // later launches do not meet it again.
    if (itemExists(probationRecordPath(cache))) {
      removeProbationRecord(cache);
      return "an unreadable probation record was removed";
    }
    return {};
  }
  // Checked before either outcome, so a live installer's folders and record are not touched.
  if (installerStillRuns(*record)) return {};
  if (record->rollingBack) {
    swapBack(cache, *record);
    return "finished the swap back of release " + record->release + " at " + record->target;
  }
  removeProbationRecord(cache);
  return "a probation at " + record->target + " ended without a decision; the new version stays";
}

}  // namespace zolta
