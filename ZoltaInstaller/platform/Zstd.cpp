#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: the output buffer serves as the window
#include "platform/Zstd.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "BuildSettings.h"
#include "platform/Error.h"
#include "platform/PrefaultAhead.h"
#include "platform/ThreadReused.h"

namespace zolta {

namespace {

// What an object's window covers at most: beyond it, long-distance matching still finds repeats.
constexpr int objectWindowLog = 27;
static_assert(zstdObjectWindow == std::size_t{1} << objectWindowLog);

struct FreeCCtx {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct FreeDCtx {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

std::size_t checked(std::size_t result, const char* what) {
  if (ZSTD_isError(result)) throw ZstdRefused(std::string(what) + ": " + ZSTD_getErrorName(result));
  return result;
}

int ceilLog2(std::uint64_t value) {
  int log = ZSTD_WINDOWLOG_MIN;
  while ((std::uint64_t{1} << log) < value) ++log;
  return log;
}

std::unique_ptr<ZSTD_CCtx, FreeCCtx> compression(std::string_view reference, int windowLog) {
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  ZSTD_CCtx* c = context.get();
  checked(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, releaseCompressionLevel()), "level");
  checked(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog), "window");
  checked(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), "long distance matching");
  checked(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0), "checksum");
  checked(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1), "content size");
  if (!reference.empty()) checked(ZSTD_CCtx_refPrefix(c, reference.data(), reference.size()), "reference");
  return context;
}

std::string compressWith(std::string_view data, std::string_view reference, int windowLog) {
  auto context = compression(reference, windowLog);
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  frame.resize(checked(ZSTD_compress2(context.get(), frame.data(), frame.size(), data.data(), data.size()),
                       "compression"));
  return frame;
}

// What is handed on or written at once: large enough that the calls cost little, small enough that the
// output not yet handed on stays a small part of memory.
constexpr std::size_t writeChunk = std::size_t{1} << 20;

void streamWith(std::string_view data, std::string_view reference, int windowLog, const ZstdOutput& output,
                const ZstdProgress& progress) {
  auto context = compression(reference, windowLog);
  ZSTD_CCtx* c = context.get();
  // The data stays where it is until the frame ends, so libzstd reads its window there instead of copying
  // the input into a buffer of the window's size; and as the one-shot call does the same, so is the frame.
  checked(ZSTD_CCtx_setParameter(c, ZSTD_c_stableInBuffer, 1), "input buffer");
  // The header carries the content size, as the one-shot frame's does.
  checked(ZSTD_CCtx_setPledgedSrcSize(c, data.size()), "content size");
  const auto buffer = std::make_unique_for_overwrite<char[]>(writeChunk);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{buffer.get(), writeChunk, 0};
    const std::size_t left = checked(ZSTD_compressStream2(c, &out, &in, ZSTD_e_end), "compression");
    if (out.pos > 0) output({buffer.get(), out.pos});
    progress(in.pos);
    if (left == 0) return;
  }
}

int objectWindowLogFor(std::size_t size) {
  return std::min(ceilLog2(size), objectWindowLog);
}

// The window of a patch: the last byte of the result must still reach the first byte of the reference.
std::optional<int> patchWindowLog(std::size_t size, std::size_t reference) {
  const int windowLog = ceilLog2(static_cast<std::uint64_t>(size) + reference);
  if (windowLog > zstdWindowLogLimit) return std::nullopt;
  return windowLog;
}

// Refuses, before anything is written, a header that already says another size or a window beyond the
// bound: libzstd checks the window only when it decodes block by block, not when a whole frame fits.
void checkHeader(std::string_view start, std::size_t size) {
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, start.data(), start.size()) != 0) return;  // incomplete or not zstd
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize != size)
    throw ZstdRefused("the frame declares " + std::to_string(header.frameContentSize) + " bytes, not " +
                      std::to_string(size));
  if (header.windowSize > (std::uint64_t{1} << zstdWindowLogLimit))
    throw ZstdRefused("the frame's window is beyond the bound");
}

// The first `length` bytes of a file mapped for reading and writing, `flags` MAP_SHARED or MAP_PRIVATE;
// unmapped when it goes.
struct FileMapping {
  char* data;
  std::size_t length;
  FileMapping(int fd, std::size_t size, int flags) : length(size) {
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (mapped == MAP_FAILED) throw posixError(errno);
    data = static_cast<char*>(mapped);
  }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { ::munmap(data, length); }
};

void writeAllAt(int fd, const char* bytes, std::size_t size, std::size_t offset) {
  while (size > 0) {
    const ssize_t count = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw posixError(count < 0 ? errno : EIO);
    bytes += count;
    size -= static_cast<std::size_t>(count);
    offset += static_cast<std::size_t>(count);
  }
}

}  // namespace

int releaseCompressionLevel() {
#if ZOLTA_TEST_BUILD
  static const int chosen = [] {
    const char* value = std::getenv("ZOLTA_TEST_COMPRESSION_LEVEL");
    const int level = value != nullptr ? std::atoi(value) : 0;
    return level >= 1 && level <= ZSTD_maxCLevel() ? level : productCompressionLevel;
  }();
  return chosen;
#else
  return productCompressionLevel;
#endif
}

std::string zstdCompress(std::string_view data) {
  return compressWith(data, {}, objectWindowLogFor(data.size()));
}

std::optional<std::string> zstdCompressAgainst(std::string_view data, std::string_view reference) {
  std::optional<int> windowLog = patchWindowLog(data.size(), reference.size());
  if (!windowLog) return std::nullopt;
  return compressWith(data, reference, *windowLog);
}

void zstdCompressStream(std::string_view data, const ZstdOutput& output, const ZstdProgress& progress) {
  streamWith(data, {}, objectWindowLogFor(data.size()), output, progress);
}

bool zstdCompressStreamAgainst(std::string_view data, std::string_view reference, const ZstdOutput& output,
                               const ZstdProgress& progress) {
  std::optional<int> windowLog = patchWindowLog(data.size(), reference.size());
  if (!windowLog) return false;
  streamWith(data, reference, *windowLog, output, progress);
  return true;
}

std::optional<std::int64_t> zstdContentSize(std::string_view data) {
  unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ||
      size > static_cast<unsigned long long>(INT64_MAX))
    return std::nullopt;
  return static_cast<std::int64_t>(size);
}

namespace {

// A thread's decompression context and input buffer, kept for its next file: made for each file, each is an
// allocation beyond the allocator's mapping threshold, mapped, zeroed and unmapped again.
struct Decompression {
  std::unique_ptr<ZSTD_DCtx, FreeDCtx> context;
  std::vector<char> buffer;
};

Decompression newDecompression() {
  Decompression made{std::unique_ptr<ZSTD_DCtx, FreeDCtx>(ZSTD_createDCtx()),
                     std::vector<char>(ZSTD_DStreamInSize())};
  if (!made.context) throw std::bad_alloc();
  return made;
}

}  // namespace

void zstdDecompress(const ZstdInput& input, std::span<char> output, std::string_view reference,
                    const ZstdOutput& produced) {
  ThreadReused<Decompression, Decompression> reused(newDecompression);
  ZSTD_DCtx* d = reused.get().context.get();
  // Whatever the last use left (a reference, a frame cut short by an error) goes.
  checked(ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters), "reset");
  checked(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, zstdWindowLogLimit), "window bound");
  checked(ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1), "output buffer");
  if (static_cast<std::uint64_t>(reference.size()) > static_cast<std::uint64_t>(zstdReferenceLimit))
    throw ZstdRefused("the reference is beyond the bound");
  if (!reference.empty()) checked(ZSTD_DCtx_refPrefix(d, reference.data(), reference.size()), "reference");

  std::vector<char>& buffer = reused.get().buffer;
  ZSTD_outBuffer out{output.data(), output.size(), 0};
  ZSTD_inBuffer in{buffer.data(), 0, 0};
  bool first = true;
  std::size_t pending = 1;  // libzstd's hint: 0 once the frame is complete
  for (;;) {
    if (in.pos == in.size) {
      std::size_t count = input(buffer.data(), buffer.size());
      if (count == 0) break;
      in = {buffer.data(), count, 0};
      if (first) {
        checkHeader({buffer.data(), count}, output.size());
        first = false;
      }
    }
    if (pending == 0) throw ZstdRefused("bytes after the frame");
    std::size_t before = out.pos;
    pending = checked(ZSTD_decompressStream(d, &out, &in), "decompression");
    if (out.pos > before) produced({output.data() + before, out.pos - before});
  }
  if (pending != 0) throw ZstdRefused("the frame is truncated");
  if (out.pos != out.size) throw ZstdRefused("the frame holds fewer bytes than declared");
}

ZstdInput zstdFileInput(int input) {
  return [input](char* buffer, std::size_t size) -> std::size_t {
    std::size_t filled = 0;
    while (filled < size) {
      ssize_t count = ::read(input, buffer + filled, size - filled);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw posixError(errno);
      if (count == 0) break;
      filled += static_cast<std::size_t>(count);
    }
    return filled;
  };
}

namespace {

// Whether the blocks that fallocate reserved for `fd` stay its own until they are written: on a file system
// that can neither share them (reflinks) nor move them on write (copy-on-write), a write through a shared
// mapping into them never needs a new block, so a full disk cannot fault the writer.
bool reservationHolds(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  return info.f_type == EXT4_SUPER_MAGIC || info.f_type == TMPFS_MAGIC;
}

}  // namespace

// Outputs up to this size are decompressed into a buffer of the thread's own and written at once: most files
// of an update are small, and a mapping made and dropped for each costs every core a flush of its address
// translations (dear on virtual machines).
constexpr std::size_t bufferedOutputBytes = 1024 * 1024;

// Outputs from this size on are faulted in ahead of the decompression, on another core: the faults of a few
// MiB cost more than the thread.
constexpr std::size_t prefaultedOutputBytes = std::size_t{4} << 20;

void zstdDecompressFile(const ZstdInput& input, int output, std::int64_t bytes, std::string_view reference,
                        const ZstdOutput& produced) {
  if (bytes == 0) {
    zstdDecompress(input, {}, reference, produced);
    return;
  }
  const auto length = static_cast<std::size_t>(bytes);
  if (length <= bufferedOutputBytes) {
    // Reused by every small output of this thread; allocated once, when the thread first needs it.
    thread_local const std::unique_ptr<char[]> buffer(new char[bufferedOutputBytes]);
    zstdDecompress(input, {buffer.get(), length}, reference, [](std::string_view) {});
    writeAllAt(output, buffer.get(), length, 0);
    produced({buffer.get(), length});
    return;
  }
  // The blocks are reserved first: a full disk is an error here rather than a fault through the mapping.
  if (int error = ::posix_fallocate(output, 0, bytes); error != 0) throw posixError(error);
  const bool shared = reservationHolds(output);
  // Where the reservation holds, the window is the file itself: each page is written once, in the page cache,
  // with nothing to copy. Elsewhere the window is a private mapping of the file: libzstd's stores stay in
  // memory and never reach the file through the mapping, where a file system that must allocate on write
  // (copy-on-write ones, whatever was reserved) would fault on a full disk; the output reaches the file by
  // pwrite, whose full disk is an error.
  FileMapping mapped(output, length, shared ? MAP_SHARED : MAP_PRIVATE);
  char* const window = mapped.data;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t written = 0;
  // Output is handed on once it is in the file, where a reader beside the decompression may read it. Then
  // its whole pages are dropped from the mapping: read again as back-references, they come from the file
  // (or the page cache), so memory holds only what is not in the file yet, whatever the size.
  const auto writeUpTo = [&](std::size_t end) {
    if (!shared) writeAllAt(output, window + written, end - written, written);
    produced({window + written, end - written});
    const std::size_t from = written / page * page, to = end / page * page;
    if (to > from) ::madvise(window + from, to - from, MADV_DONTNEED);
    written = end;
  };
  // A shared window's pages are faulted in ahead, on another core, when there are many of them.
  std::optional<PrefaultAhead> ahead;
  if (shared && length >= prefaultedOutputBytes) ahead.emplace(window, length);
  zstdDecompress(input, {window, length}, reference, [&](std::string_view run) {
    const auto end = static_cast<std::size_t>(run.data() + run.size() - window);
    if (ahead) ahead->writtenTo(end);
    if (end - written >= writeChunk) writeUpTo(end);
  });
  if (written < length) writeUpTo(length);
}

}  // namespace zolta
