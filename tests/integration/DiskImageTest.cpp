#include "install/DiskImage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "install/ImageExtraction.h"
#include "install/SquashfsImage.h"
#include "install/ZipUnpack.h"
#include "platform/Error.h"
#include "support/PipelineRun.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;

// A squashfs image of `source` made by mksquashfs, with pseudo definitions for what a folder cannot hold
// (devices, FIFOs, modes of root's choosing). With `patch`, the tables are left uncompressed and the one
// occurrence of patch.first is overwritten with patch.second: what no tool writes (".." or "/" in a name,
// two objects of one name in a folder).
struct ImageRecipe {
  std::vector<std::string> pseudo;
  std::pair<std::string, std::string> patch;
  std::vector<std::string> options;
};

std::string makeImage(const std::string& source, const std::string& image, const ImageRecipe& recipe) {
  std::vector<std::string> arguments{source, image, "-noappend", "-quiet", "-no-progress", "-comp", "zstd"};
  for (const auto& definition : recipe.pseudo) arguments.insert(arguments.end(), {"-p", definition});
  if (!recipe.patch.first.empty()) arguments.insert(arguments.end(), {"-noI", "-noD", "-noF", "-noX"});
  arguments.insert(arguments.end(), recipe.options.begin(), recipe.options.end());
  auto made = test::runProgram("/usr/bin/mksquashfs", arguments);
  if (made.status != 0) return "mksquashfs: " + made.err;
  if (recipe.patch.first.empty()) return {};
  std::string bytes = test::readFileText(image);
  const auto at = bytes.find(recipe.patch.first);
  if (at == std::string::npos || bytes.find(recipe.patch.first, at + 1) != std::string::npos) {
    return "not exactly one " + recipe.patch.first + " in the image";
  }
  bytes.replace(at, recipe.patch.second.size(), recipe.patch.second);
  std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
  return {};
}

enum class Damage { none, dataBlock, inodeTable };

// Overwrites the start of the image's first data block (right after the 96-byte super block) or of its inode
// table (a metadata block, found through the super block), as a damaged disk or download would.
void damage(const std::string& path, Damage where) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  std::streamoff offset = 96;
  if (where == Damage::inodeTable) {
    unsigned char start[8] = {};
    file.seekg(64);  // the super block's inode_table_start, little-endian
    file.read(reinterpret_cast<char*>(start), sizeof start);
    offset = 2;  // past the metadata block's length
    for (int i = 7; i >= 0; --i) offset += static_cast<std::streamoff>(start[i]) << (8 * i);
  }
  file.seekp(offset);
  file << std::string(16, '\x5a');
}

// Text that compresses well but not to nothing: its blocks are stored compressed.
std::string compressibleText(std::size_t size) {
  std::string text;
  for (std::size_t line = 0; text.size() < size; ++line) text += "line " + std::to_string(line * 7919) + "\n";
  text.resize(size);
  return text;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct HostileCase {
  const char* name;
  ImageRecipe recipe;
  const char* refusal;  // part of the reason given
  ResourceLimits limits = defaultResourceLimits;
  Damage damaged = Damage::none;
};

// Every hostile image is refused, and nothing is written outside the folder it is extracted into, through a
// link or otherwise. The link out points to OUTSIDE, which the recipes name and the test replaces.
TEST(DiskImage, HostileImagesAreRefusedWithNothingWrittenOutside) {
  const std::string app = "ZoltaNext.app/Contents/";
  auto limitsWith = [](auto change) {
    ResourceLimits limits;
    change(limits);
    return limits;
  };
  const std::vector<HostileCase> cases = {
      {"a link out, then a folder of its name",
       {{app + "escape s 777 0 0 OUTSIDE"}, {"escapg", "escape"}, {}},
       "File exists"},
      {"a link out, then a file of its name",
       {{app + "escape s 777 0 0 OUTSIDE/victim"}, {"escapf", "escape"}, {}},
       "File exists"},
      {"a name \"..\"", {{}, {"Q9", ".."}, {}}, "not a plain name"},
      {"a patched, plain name (the control: patching alone is harmless)", {{}, {"Q9", ".9"}, {}}, ""},
      {"a name with a slash", {{}, {"Q9", "Q/"}, {}}, "not a plain name"},
      {"a character device", {{app + "null c 666 0 0 1 3"}, {}, {}}, "neither a file, a folder nor a link"},
      {"a block device", {{app + "disk b 660 0 0 8 0"}, {}, {}}, "neither a file, a folder nor a link"},
      {"a FIFO", {{app + "pipe i 644 0 0 f"}, {}, {}}, "neither a file, a folder nor a link"},
      {"a socket", {{app + "socket i 644 0 0 s"}, {}, {}}, "neither a file, a folder nor a link"},
      {"a damaged data block", {}, "damaged image: data block", defaultResourceLimits, Damage::dataBlock},
      {"a damaged inode table", {}, "damaged image", defaultResourceLimits, Damage::inodeTable},
      {"more objects than allowed", {}, "too many objects", limitsWith([](auto& l) { l.entries = 5; })},
      {"folders nested deeper than allowed", {}, "too deep", limitsWith([](auto& l) {
         l.pathComponents = 2;
       })},
      {"a longer path than allowed", {}, "path too long", limitsWith([](auto& l) { l.pathBytes = 20; })},
      {"a longer link text than allowed",
       {{app + "link s 777 0 0 Resources/data"}, {}, {}},
       "link text",
       limitsWith([](auto& l) { l.linkTargetBytes = 8; })},
  };
  for (const HostileCase& hostile : cases) {
    SCOPED_TRACE(hostile.name);
    test::TempDir folder;
    test::TempDir outside;
    const std::string source = folder / "source";
    fs::create_directories(source + "/" + app + "Resources");
    test::writeFile(source + "/" + app + "Info.plist", "<plist/>");
    test::writeFile(source + "/" + app + "Resources/data", compressibleText(300'000));
    test::writeFile(source + "/" + app + "Q9", "x");
    // Listed after the link, whose name sorts before theirs: the link is made first.
    fs::create_directories(source + "/" + app + "escapg");
    test::writeFile(source + "/" + app + "escapg/payload", "written through the link");
    test::writeFile(source + "/" + app + "escapf", "written through the link");
    ImageRecipe recipe = hostile.recipe;
    for (auto& definition : recipe.pseudo) {
      if (auto at = definition.find("OUTSIDE"); at != std::string::npos)
        definition.replace(at, 7, outside.path());
    }
    const std::string image = folder / "image.dmg";
    ASSERT_EQ(makeImage(source, image, recipe), "");
    if (hostile.damaged != Damage::none) damage(image, hostile.damaged);
    const std::string volume = folder / "volume";
    fs::create_directory(volume);

    std::string outcome = "extracted";
    try {
      extractImage(image, volume, hostile.limits);
    } catch (const std::exception& refusal) {
      outcome = refusal.what();
    }

    if (*hostile.refusal == '\0') {
      EXPECT_EQ(outcome, "extracted");
    } else {
      EXPECT_NE(outcome.find(hostile.refusal), std::string::npos) << outcome;
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"image.dmg", "source", "volume"}));
  }
}

// Points the listing entry of `from` (a folder) at the inode of `to`: the two bytes of an entry before its
// type and name length hold the inode's offset in the inode table, which a small image keeps in one block.
std::string pointEntryAt(const std::string& image, const std::string& from, const std::string& to) {
  std::string bytes = test::readFileText(image);
  const auto fromAt = bytes.find(from), toAt = bytes.find(to);
  if (fromAt == std::string::npos || toAt == std::string::npos ||
      bytes.find(from, fromAt + 1) != std::string::npos || bytes.find(to, toAt + 1) != std::string::npos) {
    return "names not found once each";
  }
  bytes.replace(fromAt - 8, 2, bytes.substr(toAt - 8, 2));
  std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
  return {};
}

// The reader's walk is bounded as a whole: entries held for later by every ancestor count against the limit,
// and a folder listed inside itself (which no tool writes: its listing entry is patched to point at its own
// folder) is refused at once rather than walked until the depth limit, its entries counted every turn.
TEST(SquashfsImage, TheWholeWalkIsBoundedAndAFolderInsideItselfIsRefused) {
  struct Case {
    const char* name;
    bool cycle;
    std::size_t entries;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"7 objects, 7 allowed", false, 7, "7 objects"},
      {"7 objects, 6 allowed (3 held by the top folder while its subfolder is listed)", false, 6,
       "the image holds too many objects"},
      {"a folder inside itself", true, 1000, "a folder listed twice or inside itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    const std::string source = folder / "source";
    fs::create_directories(source + "/cycleA/loopB");
    for (const char* name : {"cycleA/x1", "cycleA/x2", "f1", "f2", "f3"})
      test::writeFile(source + "/" + name, "x");
    const std::string image = folder / "image.dmg";
    ASSERT_EQ(makeImage(source, image, {{}, {}, {"-noI", "-noD", "-noF", "-noX"}}), "");
    if (c.cycle) {
      ASSERT_EQ(pointEntryAt(image, "loopB", "cycleA"), "");
    }
    ResourceLimits limits;
    limits.entries = c.entries;
    std::string outcome;
    try {
      outcome = std::to_string(SquashfsImage(image).list(limits).size()) + " objects";
    } catch (const ImageRefused& refusal) {
      outcome = refusal.what();
    }
    EXPECT_EQ(outcome, c.expected);
  }
}

// A damaged image, whatever the damage, is the attach's tool failure.
TEST(DiskImage, DamagedImagesAreTheAttachToolFailure) {
  test::TempDir folder;
  const std::string source = folder / "source";
  fs::create_directories(source + "/ZoltaNext.app");
  test::writeFile(source + "/ZoltaNext.app/data", compressibleText(300'000));
  ASSERT_EQ(makeImage(source, folder / "image.dmg", {}), "");
  damage(folder / "image.dmg", Damage::dataBlock);
  test::writeFile(folder / "text.dmg", "hsqs but not really");
  for (const std::string image : {"image.dmg", "text.dmg"}) {
    SCOPED_TRACE(image);
    test::TempDir volume;
    try {
      attachDiskImage(folder / image, volume.path());
      FAIL() << "a damaged image was attached";
    } catch (const Error& error) {
      EXPECT_EQ(error.description(), toolFailure("hdiutil").description());
    }
  }
}

// Files larger together than the free space are refused before anything is written: the volume is a tmpfs
// of 8 MiB and the image holds 64 MiB of zeros in a few kilobytes.
TEST(DiskImage, FilesLargerThanTheFreeSpaceAreRefusedBeforeAnythingIsWritten) {
  test::TempDir folder;
  const std::string source = folder / "source";
  fs::create_directories(source + "/ZoltaNext.app/Contents");
  test::writeFile(source + "/ZoltaNext.app/Contents/Info.plist", "<plist/>");
  test::writeFile(source + "/ZoltaNext.app/Contents/zeros", "");
  fs::resize_file(source + "/ZoltaNext.app/Contents/zeros", 64u << 20);
  const std::string image = folder / "image.dmg";
  ASSERT_EQ(makeImage(source, image, {}), "");
  const std::string volume = folder / "volume";
  fs::create_directory(volume);

  std::string seen = test::runInChild([&] {
    if (auto failed = test::mountPrivateTmpfs(volume, "8m"); !failed.empty()) return failed;
    std::string outcome = "extracted";
    try {
      extractImage(image, volume);
    } catch (const std::exception& refusal) {
      outcome = refusal.what();
    }
    struct statvfs space {};
    ::statvfs(volume.c_str(), &space);
    return outcome + " | used blocks " + std::to_string(space.f_blocks - space.f_bfree) + " | entries " +
           std::to_string(std::distance(fs::directory_iterator(volume), fs::directory_iterator()));
  });
  EXPECT_EQ(seen, "the image's files are larger than the free space | used blocks 0 | entries 0");
}

// Every install path gives the same modes, whatever the package holds: folders and executable files 0755,
// other files 0644; never a group or other write bit, never a set-id or sticky bit. The package of each path
// is real: an image made by mksquashfs and a zip made by libzip, each extracted by the installer's own code.
TEST(InstalledModes, NoPathInstallsWhatOthersCanWriteOrASetIdBit) {
  struct Object {
    const char* path;  // below ZoltaNext.app/Contents
    bool folder;
    mode_t packaged;
    mode_t installed;
  };
  const std::vector<Object> objects = {
      {"shared", true, 0777, 0755},           {"shared/notes", false, 0666, 0644},
      {"shared/program", false, 04777, 0755}, {"sticky", true, 01777, 0755},
      {"group-tool", false, 02775, 0755},     {"private", false, 0600, 0644},
      {"owner-only-tool", false, 0700, 0755}, {"locked", true, 0555, 0755},
  };
  test::TempDir folder;
  const std::string contents = "ZoltaNext.app/Contents/";
  ImageRecipe recipe;
  std::vector<test::ZipMember> members{test::zipFolder("ZoltaNext.app/"), test::zipFolder(contents)};
  const std::string source = folder / "source";
  fs::create_directories(source + "/" + contents);
  for (const Object& object : objects) {
    const std::string path = source + "/" + contents + object.path;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(object.packaged));
    // Modes of the image come from pseudo definitions, so that set-id bits need no root.
    recipe.pseudo.push_back(contents + object.path + " m " + mode + " 0 0");
    if (object.folder) {
      fs::create_directory(path);
      members.push_back(test::zipFolder(contents + object.path + "/", object.packaged));
    } else {
      test::writeFile(path, "#!");
      members.push_back(test::zipFile(contents + object.path, "#!", object.packaged));
    }
  }
  ASSERT_EQ(makeImage(source, folder / "image.dmg", recipe), "");
  test::writeZip(folder / "update.zip", members);
  const std::vector<std::pair<std::string, std::function<ScannedTree(const std::string&)>>> paths = {
      {"image", [&](const std::string& volume) { return extractImage(folder / "image.dmg", volume); }},
      {"zip", [&](const std::string& volume) { return unpackZipPayload(folder / "update.zip", volume); }},
  };
  for (const auto& [name, install] : paths) {
    const std::string volume = folder / ("volume-" + name);
    fs::create_directory(volume);
    const ScannedTree written = install(volume);
    for (const Object& object : objects) {
      struct stat status {};
      ASSERT_EQ(::lstat((volume + "/" + contents + object.path).c_str(), &status), 0)
          << name << " " << object.path;
      EXPECT_EQ(status.st_mode & 07777, object.installed) << name << " " << object.path;
      if (!object.folder) {
        EXPECT_EQ(written.entries.at(contents + object.path).executable, (object.packaged & 0111) != 0)
            << name << " " << object.path;
      }
    }
  }
}

// The record of the extraction is what a scan of the written tree finds, digests and stamps included, for
// files of every shape (empty, in a fragment, whole blocks, blocks and a tail), folders whose mode forbids
// writing and links; and its start lies after every change, so the rescan's rule holds for it. Links are
// made as links, nothing is written through them wherever they point.
TEST(DiskImage, TheRecordIsWhatAScanOfTheWrittenTreeFinds) {
  test::TempDir folder;
  test::TempDir outside;
  const std::string source = folder / "source";
  const std::string contents = source + "/ZoltaNext.app/Contents";
  fs::create_directories(contents + "/Resources/locked");
  test::writeFile(contents + "/Info.plist", "<plist/>");
  test::writeFile(contents + "/empty", "");
  test::writeFile(contents + "/tool", "#!", 0755);
  test::writeFile(contents + "/Resources/block", compressibleText(128 * 1024));
  test::writeFile(contents + "/Resources/blocks-and-tail", compressibleText(3 * 128 * 1024 + 5));
  test::writeFile(contents + "/Resources/locked/inside", "kept", 0444);
  fs::permissions(contents + "/Resources/locked", fs::perms(0555));
  fs::create_symlink(outside.path(), contents + "/absolute");
  fs::create_symlink("../../../..", contents + "/relative");
  fs::create_symlink("Resources/block", contents + "/alias");
  const std::string image = folder / "image.dmg";
  ASSERT_EQ(makeImage(source, image, {}), "");
  fs::permissions(contents + "/Resources/locked", fs::perms(0755));
  const std::string volume = folder / "volume";
  fs::create_directory(volume);

  const ScannedTree written = extractImage(image, volume);

  EXPECT_EQ(written.entries, scanBundleTree(volume).entries);
  EXPECT_EQ(written.stamps, stampBundleTree(volume));
  EXPECT_EQ(written.entries.size(), 13u);
  ASSERT_TRUE(written.started);
  for (const auto& [path, stamp] : written.stamps)
    EXPECT_LE(stamp.changedNs, written.started->changedNs) << path;
  EXPECT_LE(written.started->changedNs, treeClock(volume)->changedNs);
  EXPECT_EQ(test::readFileText(volume + "/ZoltaNext.app/Contents/Resources/blocks-and-tail"),
            compressibleText(3 * 128 * 1024 + 5));
  EXPECT_EQ(fs::read_symlink(volume + "/ZoltaNext.app/Contents/absolute"), outside.path());
  EXPECT_EQ(fs::read_symlink(volume + "/ZoltaNext.app/Contents/relative"), "../../../..");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  fs::permissions(volume + "/ZoltaNext.app/Contents/Resources/locked", fs::perms(0755));
}

}  // namespace
}  // namespace zolta
