// Sizes and places an archive declares are outside input: reading the listing must stay bounded by the file.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>

#include "install/ZipValidation.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"

namespace zolta {
namespace {

// An end-of-central-directory record for one entry whose directory is `length` bytes at `offset`.
std::string endRecord(std::uint32_t length, std::uint32_t offset) {
  std::string record("PK\5\6", 4);
  // This disk, the directory's disk, entries on this disk, entries in all.
  for (int value : {0, 0, 1, 1}) record += {static_cast<char>(value), '\0'};
  for (std::uint32_t value : {length, offset}) {
    for (int shift = 0; shift < 32; shift += 8) record += static_cast<char>((value >> shift) & 0xFF);
  }
  return record + std::string(2, '\0');
}

// A valid archive followed by a second end record that libzip passes over (its directory cannot be read)
// but that is the last one in the file: the listing must refuse it without reserving its declared size.
TEST(ZipDeclaredSize, DirectoryDeclaredBeyondTheFileIsRefusedWithoutReadingIt) {
  test::TempDir folder;
  const std::string archive = folder / "declared.zip";
  test::writeZip(archive, {test::zipFolder("ZoltaNext.app/")});
  test::writeFile(archive, readFile(archive) + endRecord(0xF0000000, 0));

  std::string verdict = test::runInChild([&] {
#if !defined(__SANITIZE_ADDRESS__)
    // A small address space turns an allocation of the declared size into a failure rather than a slow pass.
    rlimit limit{1ULL << 30, 1ULL << 30};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit failed");
#endif
    try {
      validateZipPayload(archive);
      return std::string("accepted");
    } catch (const Error& error) {
      return error.description();
    }
  });
  EXPECT_EQ(verdict, toolFailure("zipinfo").description());
}

}  // namespace
}  // namespace zolta
