#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "handoff/ProbationRecord.h"

namespace zolta {

// Test seam for crash tests, never set in production: called after each step of the swap back
// ("recorded", "exchanged", "keptFailed", "remembered", "settled").
using ProbationCheckpoint = std::function<void(std::string_view point)>;

// Releases that failed their probation here, by digest, in the cache: a release remembered there is refused
// before anything is downloaded.
void rememberFailedRelease(const std::string& cache, const std::string& digest);
bool releaseFailedBefore(const std::string& cache, const std::string& digest);

// Puts the previous version back: the record is marked first, then one exchange of the two folders
// (renameat2 with RENAME_EXCHANGE) so that the target holds a complete version at every moment, then the
// failed version moves from the previous one's name to its own hidden one, the release is remembered as
// failed and the record removed. Every step tells by the folders' inodes whether it was already done, so a
// run killed anywhere is finished by running it again.
void swapBack(const std::string& cache, ProbationRecord record, const ProbationCheckpoint& checkpoint = {});

// At every launch: finishes what a killed installer left. A swap back under way is completed. A probation
// killed before its decision keeps the new version, which nothing proved broken. A record whose installer
// still runs is left to it. Returns what was done, for the log; empty when nothing was left.
std::string finishLeftProbation(const std::string& cache);

}  // namespace zolta
