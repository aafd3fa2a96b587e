#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/CodeResources.h"

namespace zolta {

// Writing a signed tree into a fresh folder of the installer's own (a claimed staging folder that nothing
// else writes into): folders first, then the files, each checked against its recorded digest as it is
// written, then the links, then the two signature files. Files get mode 0755 when the record says
// executable and 0644 otherwise, folders 0755: the record carries no other mode, and the signature check
// compares no other.

// Makes every folder of `record` below `bundle` (which must exist).
void createFolders(const std::string& bundle, const ResourceMap& record);

// Makes every link of `record` below `bundle` with its recorded text.
void createLinks(const std::string& bundle, const ResourceMap& record);

// Copies the regular file `source` (a final link is not followed) to the new file `destination`, hashing
// while it copies. False, and nothing left at `destination`, when the source is not a regular file of
// `bytes` bytes with the SHA-256 `sha256` (a FIFO, socket or device is never opened for reading: it could
// block or have effects); a platform error when the destination cannot be written.
bool copyVerified(const std::string& source, const std::string& destination, const std::string& sha256,
                  std::int64_t bytes, bool executable);

// One copy of `copyVerified`.
struct VerifiedCopy {
  std::string source;
  std::string destination;
  std::string sha256;
  std::int64_t bytes = 0;
  bool executable = false;
};

// Runs `copyVerified` for every copy, on every core (a bundle is thousands of files and one thread leaves
// the disk and the other cores idle). The results in the copies' order; the error of the earliest copy that
// threw is thrown once all have ended.
std::vector<bool> copyAllVerified(const std::vector<VerifiedCopy>& copies);

}  // namespace zolta
