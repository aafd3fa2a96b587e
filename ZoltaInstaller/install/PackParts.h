#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "payload/TreePackFile.h"
#include "platform/Zstd.h"

namespace zolta {

// Reading the parts of a pack from the file it was fetched into, by position: each part is read where the
// table puts it, so the same code serves a pack fetched whole, one still arriving (once the part is on
// disk or while it arrives) and one fetched as byte ranges. The file is the cache's: untrusted, so what a
// part gives is kept only once its bytes are proved by the table's digest and the result by the content's.

// The `bytes` bytes at `offset` of the file open at `file`, read with pread (the position of the
// descriptor is not used, so several threads may read one descriptor).
ZstdInput fileRangeInput(int file, std::int64_t offset, std::int64_t bytes);

// Waits until the file holds its first `bytes` bytes; false when it never will (the transfer ended short or
// was stopped).
using PackArrival = std::function<bool(std::int64_t bytes)>;

// The part's bytes at `offset` of the file open at `file`, read with pread and proved on the way: the reader
// hashes what it reads, and at the end throws ZstdRefused unless it read exactly `part.bytes` bytes with the
// part's SHA-256. A decompression that reads it therefore fails, and writes nothing that is kept, unless the
// whole part was what the table proves. With an `arrival`, the file may still be growing: each read waits
// for its bytes, so that a part is decompressed while it arrives; without one, the file is complete.
ZstdInput provedPartInput(int file, std::int64_t offset, const TreePackPart& part, PackArrival arrival = {});

// Whether the file open at `file` holds the part's bytes at `offset` (where it lies in that file): exactly
// `part.bytes` of them, with the part's SHA-256. A platform error when reading fails.
bool holdsPackPart(int file, std::int64_t offset, const TreePackPart& part);

// The table at the head of the pack open at `pack`, proved by the manifest's size and digest; nothing when
// the file does not hold it (yet). TreeRefused when the proved table is not of the pack's form.
std::optional<TreePackTable> readPackTable(int pack, std::int64_t tableBytes, const std::string& tableSha256);

}  // namespace zolta
