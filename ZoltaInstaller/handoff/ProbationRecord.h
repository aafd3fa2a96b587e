#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zolta {

// What a probation leaves in the installer's cache while it runs, so that the next installer finishes what a
// killed one began. Written before the new version is opened, rewritten before the swap back begins, and
// removed once the outcome is settled.
struct ProbationRecord {
  std::string target;    // the application on probation
  std::string previous;  // the version it replaced, kept aside under its ".ZoltaNext-before-" name
  std::string failed;    // the hidden name beside the target that a failed version is kept under
  std::string release;   // the release's digest (the manifest's sha256)
  // The new version's folder by inode: after the swap back it is no longer the target, whatever the names.
  unsigned long long device = 0;
  unsigned long long inode = 0;
  // The installer that runs the probation; while it lives, the record is its own.
  pid_t installer = 0;
  unsigned long long installerStart = 0;
  bool rollingBack = false;

  // The record of a probation that this process starts for the new version at `target`, which replaced
  // `previous`: the new version is pinned by its inode, and a name is chosen for it should it fail.
  static ProbationRecord begin(const std::string& target, const std::string& previous,
                               const std::string& release);

  std::string encode() const;
  // Nothing for a record that is not one (damaged, or written by something else).
  static std::optional<ProbationRecord> decode(const std::string& text);
};

std::string probationRecordPath(const std::string& cache);
// Replaces the record atomically and durably: a reader sees the old one or the new one, even after a crash.
void saveProbationRecord(const std::string& cache, const ProbationRecord& record);
std::optional<ProbationRecord> loadProbationRecord(const std::string& cache);
void removeProbationRecord(const std::string& cache);

}  // namespace zolta
