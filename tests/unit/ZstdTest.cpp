// Compression of objects and patches, and the bounded decompression that the installer trusts with what it
// fetched: real libzstd frames, real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "payload/Digest.h"
#include "platform/Error.h"
#include "platform/MappedFile.h"
#include "platform/UniqueFd.h"
#include "platform/Zstd.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;

// Bytes that compress a little but not to nothing, different for each seed.
std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>("abcdefgh"[(state >> 16) & 7] + ((i / 4096) & 1));
  }
  return bytes;
}

// A frame streamed without its content size: only the output's end can stop it.
std::string frameWithoutSize(std::string_view data) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  while (ZSTD_compressStream2(context, &out, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(context);
  frame.resize(out.pos);
  return frame;
}

// One raw byte in a frame whose header asks for a 2 GiB window yet declares a content size of 1.
std::string frameWithHugeWindow() {
  return std::string(
      "\x28\xb5\x2f\xfd"  // magic
      "\x80"              // 4-byte content size, not a single segment
      "\xa8"              // window 2^(10 + 21)
      "\x01\x00\x00\x00"  // content size 1
      "\x09\x00\x00"      // last block, raw, 1 byte
      "x",
      14);
}

enum class Outcome { proved, refused, notProved };

struct Result {
  Outcome outcome;
  std::int64_t produced = 0;  // bytes handed out while decompressing
  std::int64_t fileSize = 0;  // the output file's size afterwards
};

// Decompresses `frame` through the file interface into a new file of `bytes` bytes, hashing the output as it
// comes, and compares the digest with `expected` as the installer does.
Result unpack(const test::TempDir& dir, const std::string& frame, std::int64_t bytes,
              const std::string& reference, const std::string& expected) {
  test::writeFile(dir / "frame", frame);
  ::unlink((dir / "out").c_str());
  UniqueFd in(::open((dir / "frame").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  Sha256Stream hash;
  Result result{Outcome::refused};
  try {
    std::optional<MappedFile> base;
    if (!reference.empty()) {
      test::writeFile(dir / "base", reference);
      base.emplace(dir / "base", zstdReferenceLimit);
    }
    zstdDecompressFile(zstdFileInput(in.get()), out.get(), bytes, base ? base->bytes() : std::string_view{},
                       [&](std::string_view produced) {
                         result.produced += static_cast<std::int64_t>(produced.size());
                         hash.feed(produced.data(), produced.size());
                       });
    result.outcome = hash.finishHex() == expected ? Outcome::proved : Outcome::notProved;
  } catch (const ZstdRefused&) {
    result.outcome = Outcome::refused;
  }
  struct stat status {};
  ::fstat(out.get(), &status);
  result.fileSize = status.st_size;
  return result;
}

TEST(Zstd, DecompressionIsBoundedAndProvedBeforeUse) {
  const std::string data = patterned(1024 * 1024 + 17, 1);
  const std::string base = patterned(1024 * 1024, 2) + data.substr(0, 512 * 1024);
  const std::string object = zstdCompress(data);
  const std::string patch = *zstdCompressAgainst(data, base);
  const std::string zeros(16 * 1024 * 1024, '\0');
  const auto size = static_cast<std::int64_t>(data.size());
  const std::string wanted = sha256Hex(data);
  const std::string repeated = patterned(1536 * 1024, 5) + patterned(1536 * 1024, 5);
  // Large enough that its pages are faulted in ahead of the decompression, on another thread.
  const std::string large = patterned(5 * 1024 * 1024 + 3, 6);
  const std::string largeObject = zstdCompress(large);

  struct Case {
    std::string name;
    std::string frame;
    std::int64_t bytes;
    std::string reference;
    std::string expected;
    Outcome outcome;
  } cases[] = {
      {"object", object, size, "", wanted, Outcome::proved},
      {"empty object", zstdCompress(""), 0, "", sha256Hex(""), Outcome::proved},
      // Matches 1.5 MiB back reach into output already written to the file and given back by the window.
      {"object reaching back past written chunks", frameWithoutSize(repeated), std::int64_t(repeated.size()),
       "", sha256Hex(repeated), Outcome::proved},
      {"large object", largeObject, std::int64_t(large.size()), "", sha256Hex(large), Outcome::proved},
      // The faulting ahead stops with the decompression that failed, before the mapping goes.
      {"large object truncated", largeObject.substr(0, largeObject.size() / 2), std::int64_t(large.size()),
       "", sha256Hex(large), Outcome::refused},
      {"patch on its base", patch, size, base, wanted, Outcome::proved},
      {"patch on another base of the same size", patch, size, patterned(base.size(), 3), wanted,
       Outcome::notProved},
      {"patch without its base", patch, size, "", wanted, Outcome::refused},
      {"bomb declaring its size", zstdCompress(zeros), 1024 * 1024, "", sha256Hex(zeros), Outcome::refused},
      {"bomb without a size", frameWithoutSize(zeros), 1024 * 1024, "", sha256Hex(zeros), Outcome::refused},
      {"fewer bytes than declared", frameWithoutSize(data), size + 1, "", wanted, Outcome::refused},
      {"truncated", object.substr(0, object.size() - 9), size, "", wanted, Outcome::refused},
      {"only the header", object.substr(0, 12), size, "", wanted, Outcome::refused},
      {"not zstd", "zolta-tree-index 1\n" + data, size, "", wanted, Outcome::refused},
      {"bytes after the frame", object + "x", size, "", wanted, Outcome::refused},
      {"two frames", object + object, size, "", wanted, Outcome::refused},
      {"window beyond the bound", frameWithHugeWindow(), 1, "", sha256Hex("x"), Outcome::refused},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = unpack(dir, c.frame, c.bytes, c.reference, c.expected);
    EXPECT_EQ(result.outcome, c.outcome);
    // Nothing beyond the declared size is ever written or handed out.
    EXPECT_LE(result.produced, c.bytes);
    EXPECT_LE(result.fileSize, c.bytes);
  }

  // A damaged body is caught by libzstd or by the digest; never taken for the content.
  for (std::size_t at : {object.size() / 3, object.size() / 2, object.size() - 3}) {
    std::string damaged = object;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    EXPECT_NE(unpack(dir, damaged, size, "", wanted).outcome, Outcome::proved) << at;
  }
}

// A copy-on-write file system (btrfs, loop-mounted) needs new space for every store, whatever was reserved:
// the output's reserved extents are shared with a clone and the disk is then filled, after the reservation
// and before the first byte is written. Stores through a shared mapping of the output would fault (SIGBUS)
// and kill the installer; the output is written with pwrite, so the full disk is an error to fall back on.
TEST(Zstd, AFullDiskAfterTheReservationIsAnErrorNeverAFault) {
  ZOLTA_SKIP_WITHOUT_ROOT();
  test::TempDir dir;
  const std::string image = dir / "cow.img";
  const std::string mounted = dir / "mounted";
  fs::create_directory(mounted);
  test::writeFile(image, "");
  ASSERT_EQ(::truncate(image.c_str(), 128 << 20), 0);
  const auto made = test::runProgram("/usr/sbin/mkfs.btrfs", {"-q", "-f", image});
  if (made.status != 0) GTEST_SKIP() << "no mkfs.btrfs: " << made.err;
  std::string data;
  const std::string block = patterned(64 * 1024, 6);
  while (data.size() < (8u << 20)) data += block;
  test::writeFile(dir / "frame", frameWithoutSize(data));

  const std::string outcome = test::runInChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "skip: no mount namespace";
    const auto attached = test::runProgram("/usr/bin/mount", {"-o", "loop", image, mounted});
    if (attached.status != 0) return "skip: no loop device or btrfs: " + attached.err;
    UniqueFd in(::open((dir / "frame").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open((mounted + "/out").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    const ZstdInput frame = zstdFileInput(in.get());
    bool first = true;
    const ZstdInput fillingTheDiskFirst = [&](char* buffer, std::size_t size) {
      if (std::exchange(first, false)) {
        UniqueFd clone(::open((mounted + "/clone").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (::ioctl(clone.get(), FICLONE, out.get()) != 0) throw posixError(errno, "clone");
        UniqueFd filler(::open((mounted + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        const std::string chunk(64 * 1024, 'f');
        for (int round = 0; round < 3; ++round) {
          while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
          }
          ::fsync(filler.get());
        }
      }
      return frame(buffer, size);
    };
    try {
      zstdDecompressFile(fillingTheDiskFirst, out.get(), std::int64_t(data.size()), {},
                         [](std::string_view) {});
      return std::string("decompressed");
    } catch (const Error& error) {
      return "error: " + error.description();
    }
  });
  if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "error: " + posixError(ENOSPC).description());
}

TEST(Zstd, FramesAreReproducibleAndPatchesSmall) {
  const std::string data = patterned(1024 * 1024, 4);
  std::string base = data;
  for (std::size_t i = 0; i < base.size(); i += 65536) base[i] = 'z';  // a few bytes changed here and there
  EXPECT_EQ(zstdCompress(data), zstdCompress(data));
  std::string patch = *zstdCompressAgainst(data, base);
  EXPECT_EQ(patch, *zstdCompressAgainst(data, base));
  EXPECT_LT(patch.size() * 20, zstdCompress(data).size());
  EXPECT_EQ(zstdContentSize(patch), static_cast<std::int64_t>(data.size()));
}

// One block of noise repeated, each copy a little altered: level 19 gets through it quickly, yet the frame
// is not nothing, and much larger data than an object's window stays cheap to test.
std::string repeatedNoise(std::size_t size) {
  const std::string block = test::randomBytes(2 * 1024 * 1024, 7);
  std::string bytes;
  bytes.reserve(size);
  for (std::size_t copy = 0; bytes.size() < size; ++copy) {
    std::string altered = block;
    altered[copy % altered.size()] = static_cast<char>(copy);
    bytes += altered.substr(0, size - bytes.size());
  }
  return bytes;
}

// The streamed frames are the one-shot frames, byte for byte, whatever the size: the empty one, one smaller
// than a run of output, several runs of output, and more than an object's window.
struct StreamedFrame {
  const char* name;
  std::function<std::string()> data;
  std::function<std::string(const std::string&)> reference;  // a patch when set
};

class ZstdStreamed : public testing::TestWithParam<StreamedFrame> {};

std::string alteredEveryMiB(std::string bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 1024 * 1024) bytes[i] = static_cast<char>(bytes[i] ^ 1);
  return bytes;
}

TEST_P(ZstdStreamed, IsTheOneShotFrame) {
  const std::string data = GetParam().data();
  const std::string reference = GetParam().reference ? GetParam().reference(data) : std::string();
  std::string streamed;
  std::size_t largestRun = 0, read = 0;
  bool inOrder = true;
  const auto output = [&](std::string_view run) {
    streamed += run;
    largestRun = std::max(largestRun, run.size());
  };
  const auto progress = [&](std::size_t consumed) {
    inOrder = inOrder && consumed >= read && consumed <= data.size();
    read = consumed;
  };
  std::string oneShot;
  if (GetParam().reference) {
    ASSERT_TRUE(zstdCompressStreamAgainst(data, reference, output, progress));
    oneShot = *zstdCompressAgainst(data, reference);
  } else {
    zstdCompressStream(data, output, progress);
    oneShot = zstdCompress(data);
  }
  EXPECT_TRUE(streamed == oneShot) << streamed.size() << " bytes streamed, " << oneShot.size() << " one-shot";
  EXPECT_LE(largestRun, std::size_t{1024 * 1024});
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(read, data.size());
  EXPECT_EQ(zstdContentSize(streamed), static_cast<std::int64_t>(data.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ZstdStreamed,
    testing::Values(
        StreamedFrame{"empty", [] { return std::string(); }, {}},
        StreamedFrame{"one_byte", [] { return std::string("x"); }, {}},
        StreamedFrame{"patterned", [] { return patterned(300'000, 1); }, {}},
        StreamedFrame{
            "several_runs_of_output", [] { return test::randomBytes(3 * 1024 * 1024 + 17, 2); }, {}},
        StreamedFrame{
            "beyond_the_window", [] { return repeatedNoise(zstdObjectWindow + 5 * 1024 * 1024 + 3); }, {}},
        StreamedFrame{"patch", [] { return patterned(1024 * 1024, 4); }, alteredEveryMiB},
        StreamedFrame{"patch_of_several_runs", [] { return test::randomBytes(3 * 1024 * 1024, 5); },
                      [](const std::string&) { return test::randomBytes(2 * 1024 * 1024, 6); }},
        StreamedFrame{"patch_against_an_empty_reference", [] { return patterned(5000, 3); },
                      [](const std::string&) { return std::string(); }}),
    [](const testing::TestParamInfo<StreamedFrame>& frame) { return std::string(frame.param.name); });

}  // namespace
}  // namespace zolta
