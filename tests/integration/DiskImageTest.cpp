#include "install/DiskImage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/Error.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;

// Links in an image are recreated as links: nothing is written through them, wherever they point.
TEST(DiskImage, AttachRecreatesLinksWithoutFollowingThem) {
  test::TempDir folder;
  test::TempDir outside;
  const std::string source = folder / "source";
  fs::create_directories(source + "/ZoltaNext.app/Contents");
  test::writeFile(source + "/ZoltaNext.app/Contents/Info.plist", "<plist/>");
  test::writeFile(source + "/ZoltaNext.app/Contents/tool", "#!", 0755);
  fs::create_symlink(outside.path(), source + "/ZoltaNext.app/Contents/absolute");
  fs::create_symlink("../../../..", source + "/ZoltaNext.app/Contents/relative");
  const std::string image = folder / "image.dmg";
  ASSERT_EQ(test::runProgram("/usr/bin/mksquashfs",
                             {source, image, "-comp", "zstd", "-noappend", "-quiet", "-no-progress"})
                .status,
            0);
  const std::string mount = folder / "volume";
  fs::create_directory(mount);

  attachDiskImage(image, mount);

  const std::string contents = mount + "/ZoltaNext.app/Contents";
  EXPECT_EQ(test::readFileText(contents + "/Info.plist"), "<plist/>");
  EXPECT_EQ(fs::status(contents + "/tool").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(contents + "/absolute"), outside.path());
  EXPECT_EQ(fs::read_symlink(contents + "/relative"), "../../../..");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(DiskImage, DamagedImageIsTheAttachToolFailure) {
  test::TempDir folder;
  test::writeFile(folder / "image.dmg", "hsqs but not really");
  fs::create_directory(folder / "volume");
  try {
    attachDiskImage(folder / "image.dmg", folder / "volume");
    FAIL() << "a damaged image was attached";
  } catch (const Error& error) {
    EXPECT_EQ(error.description(), toolFailure("hdiutil").description());
  }
}

}  // namespace
}  // namespace zolta
