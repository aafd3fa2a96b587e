#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "payload/TreePackFile.h"
#include "platform/Zstd.h"

namespace zolta {

// Reading the parts of a pack from the file it was fetched into, by position: each part is read where the
// table puts it, so the same code serves a pack fetched whole, one still arriving (once the part is on
// disk) and one fetched as byte ranges. The file is the cache's: untrusted, so a part is used only after
// its bytes are proved by the table's digest, and what it gives is proved by the content's digest.

// The `bytes` bytes at `offset` of the file open at `file`, read with pread (the position of the
// descriptor is not used, so several threads may read one descriptor).
ZstdInput fileRangeInput(int file, std::int64_t offset, std::int64_t bytes);

// Whether the file open at `file` holds the part's bytes at `offset` (where it lies in that file): exactly
// `part.bytes` of them, with the part's SHA-256. A platform error when reading fails.
bool holdsPackPart(int file, std::int64_t offset, const TreePackPart& part);

// The table at the head of the pack open at `pack`, proved by the manifest's size and digest; nothing when
// the file does not hold it (yet). TreeRefused when the proved table is not of the pack's form.
std::optional<TreePackTable> readPackTable(int pack, std::int64_t tableBytes, const std::string& tableSha256);

}  // namespace zolta
