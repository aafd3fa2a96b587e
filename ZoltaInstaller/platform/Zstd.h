#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zolta {

// Compressed bytes that were refused: not exactly one complete zstd frame, a window beyond the bound, or
// more or fewer bytes than declared.
class ZstdRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest window a frame may ask for, 2^30 bytes. A patch's frame spans its base and its result, so this
// also bounds what a patch can be made against (zstdReferenceLimit). Decompression never allocates the
// window (the output is written straight into its destination), so the bound limits reach, not memory.
inline constexpr int zstdWindowLogLimit = 30;
inline constexpr std::int64_t zstdReferenceLimit = std::int64_t{1} << zstdWindowLogLimit;

// The level releases are made at: objects and patches at productCompressionLevel, the image and the zip at
// their tools' defaults. A test build takes another level from ZOLTA_TEST_COMPRESSION_LEVEL, which the suites
// set: they publish hundreds of small releases, what they prove of frames, patches and images holds at any
// level, and level 19's tables cost most of their time. The product, the bench and the demo keep 19.
inline constexpr int productCompressionLevel = 19;
int releaseCompressionLevel();

// One zstd frame of `data` at the release's level with a window covering the data (up to 2^27 bytes,
// long-distance matching on), the content size in the header, no checksum (callers prove a digest).
// Single-threaded, so that the same bytes give the same frame with the same libzstd.
std::string zstdCompress(std::string_view data);

// A patch: one frame of `data` compressed against `reference` as zstd's patch-from mode makes it (the
// reference as the frame's prefix, a window spanning both). Nothing when the window would exceed the bound.
std::optional<std::string> zstdCompressAgainst(std::string_view data, std::string_view reference);

// Each run of output as it is produced, in order (to hash it on the way).
using ZstdOutput = std::function<void(std::string_view produced)>;
// How far into its data a compression has read, after each run of output.
using ZstdProgress = std::function<void(std::size_t consumed)>;

// How far behind what it reads an object's compression still looks: input further behind is never read
// again, so the pages of a mapped input that far behind may be given back.
inline constexpr std::size_t zstdObjectWindow = std::size_t{1} << 27;

// The frame zstdCompress makes of `data`, byte for byte, handed to `output` in runs of at most 1 MiB as it
// is produced: memory holds libzstd's tables and one run, never a buffer the size of the data. The data is
// read where it lies (a mapping of a file, say), in order; `progress` follows the reading.
void zstdCompressStream(std::string_view data, const ZstdOutput& output, const ZstdProgress& progress);

// The patch zstdCompressAgainst makes, byte for byte, the same way. False, with nothing handed out, when the
// window would exceed the bound.
bool zstdCompressStreamAgainst(std::string_view data, std::string_view reference, const ZstdOutput& output,
                               const ZstdProgress& progress);

// Where compressed bytes come from: fills up to `size` bytes at `buffer`, returns how many (0 at the end).
using ZstdInput = std::function<std::size_t(char* buffer, std::size_t size)>;

// Decompresses exactly one frame from `input` into `output`, which it must fill exactly: a frame that
// declares another size, produces more (a bomb stops at the end of `output`) or less, asks for a window
// beyond the bound, is corrupt or truncated, or is followed by anything, is refused (ZstdRefused). With a
// `reference`, the frame is a patch against it. Memory stays small whatever the sizes: the output buffer
// serves as the window.
void zstdDecompress(const ZstdInput& input, std::span<char> output, std::string_view reference,
                    const ZstdOutput& produced);

// The input of a file descriptor, read to its end: it fills every buffer it is given until the end, so that
// the first read holds the whole frame header.
ZstdInput zstdFileInput(int input);

// The same as zstdDecompress from `input` (which must fill every buffer it is given until the end) into the
// file descriptor `output` (opened for reading and writing, empty), which gets exactly `bytes` bytes: its
// space is reserved first, so that a full disk (also one that a copy-on-write file system meets after the
// reservation) is a platform error and never a fault. Where the reservation holds (ext4, tmpfs) a large
// output is decompressed straight into a shared mapping of the file, its pages faulted in ahead on another
// core; elsewhere into a private mapping whose runs are written with pwrite. Either way the mapping gives
// its written pages back (back-references read them again from the page cache). Small outputs go through a
// buffer of the thread's own. Memory stays small whatever the size. `produced` gets the output in runs once
// they are in the file, so that a reader of the file beside the decompression may follow it.
void zstdDecompressFile(const ZstdInput& input, int output, std::int64_t bytes, std::string_view reference,
                        const ZstdOutput& produced);

// The content size a frame that starts `data` declares, when it declares one.
std::optional<std::int64_t> zstdContentSize(std::string_view data);

}  // namespace zolta
