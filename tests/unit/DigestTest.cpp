/*
 * Compares file digests with those of the openssl program, and in-memory digests with fixed
 * values, all as 64 lower-case hex digits. The file sizes sit around the read size and the number
 * of reads that may be outstanding, where a lost, repeated or reordered block would show. Failures
 * to read must surface as the platform's own error, with its path.
 */
#include <gtest/gtest.h>

#include <string>

#include "payload/Digest.h"
#include "platform/Error.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

using test::TempDir;

// The size of one read, and how many the reading thread may be ahead of the hash.
constexpr std::size_t chunk = 256 * 1024;
constexpr std::size_t ring = 4;

// The reference value comes from the openssl command line, not from the code under test.
std::string opensslDigest(const std::string& path) {
  auto result = test::runProgram("/usr/bin/openssl", {"dgst", "-sha256", "-r", path});
  // With -r the digest comes first on the line, and 32 bytes make 64 hex digits.
  return result.out.substr(0, 64);
}

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 7 term stretches the pattern's period from 256 to 1792 bytes. A chunk is not a
  // multiple of 1792, so neighbouring chunks differ and swapping them changes the digest.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

TEST(Digest, MatchesOpensslAroundTheChunkAndRingSizes) {
  TempDir dir;
  // The last size is nine chunks and 5 bytes: the ring is filled twice over and the final read is
  // short.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, chunk + 1, ring * chunk,
                           (2 * ring + 1) * chunk + 5}) {
    std::string path = dir / ("file-" + std::to_string(size));
    test::writeFile(path, patterned(size));
    std::string value = digest(path);
    EXPECT_EQ(value, opensslDigest(path)) << size;
    EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
    EXPECT_EQ(value.size(), 64u);
  }
  EXPECT_EQ(digest(dir / "file-0"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, InMemoryBytesUseTheSameForm) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the zero byte, where a plain C string would end after "a".
  EXPECT_EQ(sha256Hex(std::string("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

TEST(Digest, PlatformErrorsPassThrough) {
  TempDir dir;
  std::string missing = dir / "missing";
  try {
    digest(missing);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e, posixError(ENOENT, missing));
  }

  std::string secret = dir / "secret";
  test::writeFile(secret, "content", 0000);  // unreadable to anyone but root
  // Root ignores the file mode, so the read has to happen under another user to be refused.
  std::string seen = test::runAsUnprivileged([&] {
    try {
      return digest(secret);
    } catch (const Error& e) {
      return e.description();
    }
  });
  EXPECT_EQ(seen, posixError(EACCES, secret).description());

  try {
    digest(dir.path());
    FAIL() << "a folder has no digest";
  } catch (const Error& e) {
    EXPECT_EQ(e, posixError(EISDIR, dir.path()));
  }
}

}  // namespace
}  // namespace zolta
