/*
 * Turns stretches of a pack file into pull-style readers and checks them against SHA-256 digests.
 * The reads share one positional helper that fills the buffer unless the file ends first. One
 * reader only limits the range; the other also hashes what it gives and can wait for bytes still
 * arriving. The remaining functions check a whole part, or the table, in one call.
 */
#include "install/PackParts.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "payload/Digest.h"
#include "platform/Error.h"

namespace zolta {

namespace {

// Reads up to `size` bytes at `offset`, fewer only at the end of the file.
std::size_t readAt(int file, char* buffer, std::size_t size, std::int64_t offset) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t count = ::pread(file, buffer + filled, size - filled, static_cast<off_t>(offset) + filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw posixError(errno);
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  return filled;
}

}  // namespace

ZstdInput fileRangeInput(int file, std::int64_t offset, std::int64_t bytes) {
  return
      [file, offset, bytes, done = std::int64_t{0}](char* buffer, std::size_t size) mutable -> std::size_t {
        // Keeps the reader inside its range: with `bytes` 100, `done` 64 and `size` 50 it asks for
        // 36, and the next call asks for 0, which reads as the end.
        const auto wanted =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), bytes - done));
        const std::size_t count = readAt(file, buffer, wanted, offset + done);
        done += static_cast<std::int64_t>(count);
        return count;
      };
}

ZstdInput provedPartInput(int file, std::int64_t offset, const TreePackPart& part, PackArrival arrival) {
  // Copies of the returned reader share this hash but each counts its own `done`, so a part must
  // be read through one copy.
  auto hash = std::make_shared<Sha256Stream>();
  return [file, offset, part, arrival = std::move(arrival), hash, done = std::int64_t{0}](
             char* buffer, std::size_t size) mutable -> std::size_t {
    const std::int64_t wanted = std::min<std::int64_t>(static_cast<std::int64_t>(size), part.bytes - done);
    // Given a non-empty buffer, this is reached only once all of `part.bytes` was read; the digest
    // is compared here, so a consumer must read on to the end for the proof.
    if (wanted == 0) {
      if (hash && hash->finishHex() != part.sha256)
        throw ZstdRefused("the pack's part is not the one its table proves");
      hash.reset();  // proved: the end may be asked for again
      return 0;
    }
    const std::size_t count = arrival && !arrival(offset + done + wanted)
                                  ? 0
                                  : readAt(file, buffer, static_cast<std::size_t>(wanted), offset + done);
    // Even where the frame would already be complete: the part is proved whole or not at all.
    if (count == 0) throw ZstdRefused("the pack's part is cut short");
    hash->feed(buffer, count);
    done += static_cast<std::int64_t>(count);
    return count;
  };
}

bool holdsPackPart(int file, std::int64_t offset, const TreePackPart& part) {
  Sha256Stream hash;
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(part.bytes, 256 * 1024)));
  ZstdInput input = fileRangeInput(file, offset, part.bytes);
  std::int64_t total = 0;
  while (std::size_t count = input(buffer.data(), buffer.size())) {
    hash.feed(buffer.data(), count);
    total += static_cast<std::int64_t>(count);
  }
  // A file that ends early stops the loop with `total` too small, so the digest is not even
  // computed.
  return total == part.bytes && hash.finishHex() == part.sha256;
}

std::optional<TreePackTable> readPackTable(int pack, std::int64_t tableBytes,
                                           const std::string& tableSha256) {
  std::string table(static_cast<std::size_t>(tableBytes), '\0');
  // A short file and a wrong digest give the same empty result; only proved bytes reach the
  // decoder.
  if (readAt(pack, table.data(), table.size(), 0) != table.size() || sha256Hex(table) != tableSha256)
    return std::nullopt;
  return decodeTreePackTable(table);
}

}  // namespace zolta
