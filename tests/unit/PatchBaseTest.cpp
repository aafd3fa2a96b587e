#include "install/PatchBase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;

ObjectStamp stampOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return objectStampOf(status);
}

// What `with` gave, or nothing when it refused.
std::optional<std::string> bytesOf(const PatchBase& base) {
  std::optional<std::string> seen;
  if (!base.with([&](std::string_view bytes) { seen = std::string(bytes); })) {
    EXPECT_FALSE(seen);
  }
  return seen;
}

struct BaseCase {
  const char* name;
  std::size_t size;  // a small base is read, a large one mapped
};

// A base proved by its stamp gives the file's bytes while it is the file proved, and nothing once it was
// changed, replaced or removed: the patch is then not applied, and the content comes from its object.
TEST(PatchBase, GivesTheBytesOnlyOfTheFileProved) {
  for (const BaseCase& c : {BaseCase{"small", 3000}, BaseCase{"large", 3 * 1024 * 1024}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir / "base";
    const std::string content(c.size, 'b');
    test::writeFile(path, content, 0644);
    const PatchBase proved(path, stampOf(path));
    EXPECT_EQ(bytesOf(proved), content);

    std::ofstream(path, std::ios::app) << "x";  // changed in place
    EXPECT_EQ(bytesOf(proved), std::nullopt);

    test::writeFile(dir / "other", content, 0644);
    fs::rename(dir / "other", path);  // replaced by another file with the same bytes
    EXPECT_EQ(bytesOf(proved), std::nullopt);

    const PatchBase again(path, stampOf(path));
    fs::remove(path);
    EXPECT_EQ(bytesOf(again), std::nullopt);
    fs::create_symlink(dir / "elsewhere", path);
    EXPECT_EQ(bytesOf(again), std::nullopt);
  }
}

// Used inside the use of another base on the same thread, each keeps its own bytes.
TEST(PatchBase, ANestedUseKeepsBothBasesBytes) {
  test::TempDir dir;
  test::writeFile(dir / "outer", "outer bytes", 0644);
  test::writeFile(dir / "inner", "inner", 0644);
  const PatchBase outer(dir / "outer", stampOf(dir / "outer"));
  const PatchBase inner(dir / "inner", stampOf(dir / "inner"));
  std::string seenOuter, seenInner, outerAfter;
  ASSERT_TRUE(outer.with([&](std::string_view outerBytes) {
    seenOuter = outerBytes;
    EXPECT_TRUE(inner.with([&](std::string_view innerBytes) { seenInner = innerBytes; }));
    outerAfter = outerBytes;
  }));
  EXPECT_EQ(seenOuter, "outer bytes");
  EXPECT_EQ(seenInner, "inner");
  EXPECT_EQ(outerAfter, "outer bytes");
}

}  // namespace
}  // namespace zolta
