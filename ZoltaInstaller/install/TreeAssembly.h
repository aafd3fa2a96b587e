#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/BundleTree.h"
#include "platform/CodeResources.h"
#include "platform/UniqueFd.h"
#include "platform/Zstd.h"

namespace zolta {

// Writing a signed tree into a fresh folder of the installer's own (a claimed staging folder that nothing
// else writes into): folders first, then the files, each checked against its recorded digest as it is
// written, then the links, then the two signature files, and last the folders' stamps. Files get mode 0755
// when the record says executable and 0644 otherwise, folders 0755: the record carries no other mode, and
// the signature check compares no other.
//
// Each object's stamp is taken once it is complete (a file's through the descriptor it was written
// through), so that the record of what was written spares the signature check reading the tree again: its
// rescan proves by the stamps that every object is still what was written.
//
// Everything is made relative to the bundle folder's descriptor, one path component at a time, and a
// component that is a link (or no folder) is an error: whatever links the tree holds, nothing is ever
// written outside the bundle folder.

// The bundle folder `path`, which must exist and be a real folder, held open for the functions below.
UniqueFd openAssemblyFolder(const std::string& path);

// Makes every folder of `record` below the bundle folder `bundle`.
void createFolders(int bundle, const ResourceMap& record);

// Makes every link of `record` below `bundle` with its recorded text, and stamps it as it is made.
void createLinks(int bundle, const ResourceMap& record, TreeStamps& stamps);

// Makes the signature folder below `bundle` and writes the two signature files into it; they join
// `written`'s entries (the files with their digests and stamps).
void writeSignature(int bundle, std::string_view codeResources, std::string_view codeSignature,
                    ScannedTree& written);

// Stamps every folder of `written`'s entries, once nothing more is made in any of them.
void stampFolders(int bundle, ScannedTree& written);

// Copies the regular file `source` (a final link is not followed) to the new file `destination` below
// `bundle`, hashing while it copies; the written file's stamp. Nothing, and nothing left at `destination`,
// when the source is not a regular file of `bytes` bytes with the SHA-256 `sha256` (a FIFO, socket or device
// is never opened for reading: it could block or have effects); a platform error when the destination
// cannot be written.
std::optional<ObjectStamp> copyVerified(const std::string& source, int bundle, const std::string& destination,
                                        const std::string& sha256, std::int64_t bytes, bool executable);

// Writes the new file `destination` below `bundle` from the compressed object or patch `compressed` (one
// zstd frame; with `base`, a patch against those bytes): exactly `bytes` bytes and never more, hashing as it
// writes; the written file's stamp. Nothing, and nothing left at `destination`, when `compressed` is not a
// regular file, the frame is refused or the result's SHA-256 is not `sha256`; a platform error when the
// destination cannot be written (a full disk).
std::optional<ObjectStamp> unpackVerified(const std::string& compressed, int bundle,
                                          const std::string& destination, const std::string& sha256,
                                          std::int64_t bytes, bool executable, std::string_view base = {});

// The same from the frame's bytes as `compressed` gives them.
std::optional<ObjectStamp> unpackVerified(const ZstdInput& compressed, int bundle,
                                          const std::string& destination, const std::string& sha256,
                                          std::int64_t bytes, bool executable, std::string_view base = {});

// The same into the new file at the path `destination` (a folder the caller owns); whether it was written.
bool unpackVerified(const std::string& compressed, const std::string& destination, const std::string& sha256,
                    std::int64_t bytes, bool executable, std::string_view base = {});

// One copy of `copyVerified`.
struct VerifiedCopy {
  std::string source;
  std::string destination;  // relative to the bundle folder
  std::string sha256;
  std::int64_t bytes = 0;
  bool executable = false;
};

// Runs `copyVerified` for every copy, on several cores (a bundle is thousands of files and one thread leaves
// the disk and the other cores idle; see WorkerPool). The results in the copies' order; the error of the
// earliest copy that threw is thrown once all have ended.
std::vector<std::optional<ObjectStamp>> copyAllVerified(int bundle, const std::vector<VerifiedCopy>& copies);

}  // namespace zolta
