// zstdDecompress and zstdDecompressFile on arbitrary frames, with and without a reference (a patch's base).
// Input: a flags byte (bit 0: also through a file), the output's size (3 bytes, little-endian, at most
// 1 MiB), the reference's length (2 bytes, little-endian), the reference, then the frame.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "FuzzCheck.h"
#include "FuzzFiles.h"
#include "FuzzInput.h"
#include "platform/Error.h"
#include "platform/UniqueFd.h"
#include "platform/Zstd.h"

namespace {

constexpr std::size_t largestOutput = 1 << 20;

std::string privateFolder;

struct Case {
  bool throughFile;
  std::size_t size;
  std::string_view reference;
  std::string_view frame;
};

std::optional<Case> caseOf(std::string_view input) {
  if (input.size() < 6) return std::nullopt;
  auto byte = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(input[at])); };
  Case c{(byte(0) & 1) != 0, (byte(1) | byte(2) << 8 | byte(3) << 16) % (largestOutput + 1), {}, {}};
  const std::size_t referenceLength = std::min(byte(4) | byte(5) << 8, input.size() - 6);
  c.reference = input.substr(6, referenceLength);
  c.frame = input.substr(6 + referenceLength);
  return c;
}

// The output, or nothing when refused; refusals are ZstdRefused only, and the runs handed out are the
// output's own bytes, in order, never beyond its end.
std::optional<std::string> decompressed(const Case& c) {
  std::string output(c.size, '\0');
  std::size_t handedOut = 0;
  std::size_t offset = 0;
  try {
    zolta::zstdDecompress(
        [&](char* buffer, std::size_t length) {
          const std::size_t count = std::min(length, c.frame.size() - offset);
          std::copy_n(c.frame.data() + offset, count, buffer);
          offset += count;
          return count;
        },
        output, c.reference,
        [&](std::string_view run) {
          ZOLTA_FUZZ_CHECK(run.data() == output.data() + handedOut && run.size() <= c.size - handedOut);
          handedOut += run.size();
        });
  } catch (const zolta::ZstdRefused&) {
    return std::nullopt;
  }
  ZOLTA_FUZZ_CHECK(handedOut == c.size);
  return output;
}

// The same through a file, as objects and patches are written: the same outcome, the same bytes.
std::optional<std::string> decompressedToFile(const Case& c) {
  const std::string framePath = privateFolder + "/frame", outputPath = privateFolder + "/output";
  ::unlink(outputPath.c_str());
  {
    zolta::UniqueFd frame(::open(framePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ZOLTA_FUZZ_CHECK(frame &&
                     ::write(frame.get(), c.frame.data(), c.frame.size()) == ssize_t(c.frame.size()));
  }
  zolta::UniqueFd in(::open(framePath.c_str(), O_RDONLY | O_CLOEXEC));
  zolta::UniqueFd out(::open(outputPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ZOLTA_FUZZ_CHECK(in && out);
  std::size_t handedOut = 0;
  try {
    zolta::zstdDecompressFile(zolta::zstdFileInput(in.get()), out.get(), std::int64_t(c.size), c.reference,
                              [&](std::string_view run) { handedOut += run.size(); });
  } catch (const zolta::ZstdRefused&) {
    return std::nullopt;
  }
  ZOLTA_FUZZ_CHECK(handedOut == c.size);
  std::string written(c.size + 1, '\0');
  ZOLTA_FUZZ_CHECK(::pread(out.get(), written.data(), written.size(), 0) == ssize_t(c.size));
  written.resize(c.size);
  return written;
}

// libzstd's own one-shot decoding of exactly one frame filling exactly `size` bytes, within the window bound.
std::optional<std::string> reference(const Case& c) {
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, c.frame.data(), c.frame.size()) != 0 ||
      header.windowSize > (std::uint64_t{1} << zolta::zstdWindowLogLimit) ||
      ZSTD_findFrameCompressedSize(c.frame.data(), c.frame.size()) != c.frame.size()) {
    return std::nullopt;
  }
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZOLTA_FUZZ_CHECK(context != nullptr);
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, zolta::zstdWindowLogLimit);
  if (!c.reference.empty()) ZSTD_DCtx_refPrefix(context, c.reference.data(), c.reference.size());
  std::string output(c.size + 1, '\0');
  const std::size_t result =
      ZSTD_decompressDCtx(context, output.data(), output.size(), c.frame.data(), c.frame.size());
  ZSTD_freeDCtx(context);
  if (ZSTD_isError(result) || result != c.size) return std::nullopt;
  output.resize(c.size);
  return output;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  privateFolder = zolta::fuzz::makePrivateFolder("zstd");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Case> c = caseOf(zolta::fuzz::asText(data, size));
  if (!c) return 0;
  const std::optional<std::string> output = decompressed(*c);
  // What libzstd decodes as one whole frame of exactly the size is accepted, as the same bytes; nothing
  // else is. (A skippable frame holds no content; the header check refuses one that declares any.)
  if (!ZSTD_isSkippableFrame(c->frame.data(), c->frame.size())) ZOLTA_FUZZ_CHECK(output == reference(*c));
  if (output) ZOLTA_FUZZ_CHECK(output->size() == c->size);
  if (c->throughFile) ZOLTA_FUZZ_CHECK(decompressedToFile(*c) == output);
  return 0;
}
