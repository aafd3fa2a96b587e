/*
 * Builds small archives, unpacks them with unpackZipPayload and checks the resulting tree, the
 * returned record and the refusals. The fixture gives a test its own temporary folder, holding the
 * archive and, beside it, the destination "volume". Its helpers write the archive, can alter the
 * stored names, and turn a thrown Error into its description, with an empty string for success.
 * The escape table goes through the same helpers with archives that try to write through links,
 * climb out or reuse a name. Since those refusals share one message, the tests also look at what
 * is on disk.
 */
#include "install/ZipUnpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "support/PipelineRun.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"

namespace zolta {
namespace {

using test::zipFile;
using test::zipFolder;
using test::zipLink;
using test::ZipMember;

// lstat describes a link itself, not its target. The mask keeps the set-id and sticky bits, so a
// restored 04755 would not pass for 0755.
mode_t permissionsOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Gives the link's stored text without resolving it. A missing path or one that is not a link
// gives an empty string, so the comparison fails instead of an exception ending the test.
std::string linkTarget(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

bool isEmptyFolder(const std::string& path) {
  return std::filesystem::is_empty(path);
}

class ZipUnpack : public ::testing::Test {
 protected:
  // The destination exists before any unpacking; it also serves as the mount point in the
  // free-space test.
  void SetUp() override { std::filesystem::create_directory(volume()); }
  std::string volume() const { return folder_ / "volume"; }
  std::string archive() const { return folder_ / "update.zip"; }
  // `renamed` stands for a name byte libzip cannot write as wanted (a repeated name): every '#' in the
  // stored names becomes that byte.
  std::string unpack(const std::vector<ZipMember>& members, char renamed = 0) {
    test::writeZip(archive(), members);
    // Runs after the archive is written, because the repeated name must bypass libzip. One byte
    // replaces another, so lengths and offsets in the archive stay valid.
    if (renamed != 0) test::patchZipNames(archive(), '#', renamed);
    return unpackArchive();
  }
  // Separate from unpack() so that a test can damage or replace the archive first. Exceptions
  // other than Error pass through and fail the test.
  std::string unpackArchive() {
    try {
      unpackZipPayload(archive(), volume());
      return {};
    } catch (const Error& error) {
      return error.description();
    }
  }
  test::TempDir folder_;
  const std::string dittoFailure = toolFailure("ditto").description();
};

TEST_F(ZipUnpack, RestoresFoldersFilesExecuteBitsAndLinks) {
  // The size is odd, so a copy through an even-sized buffer has to handle a partly filled last
  // piece.
  const std::string large(5 * 1024 * 1024 + 17, 'z');
  // MacOS and Resources have no entry of their own and must be created from the file names. Locked
  // is listed as 0555 before the file inside it, so applying that mode at once would stop an
  // ordinary user from writing the file.
  ASSERT_EQ(unpack({zipFolder("ZoltaNext.app/"), zipFolder("ZoltaNext.app/Contents/"),
                    zipFile("ZoltaNext.app/Contents/Info.plist", "<plist/>", 0644),
                    zipFile("ZoltaNext.app/Contents/MacOS/ZoltaNext", "program", 04755),
                    zipFile("ZoltaNext.app/Contents/Resources/large.bin", large, 0600),
                    zipFolder("ZoltaNext.app/Contents/Locked/", 0555),
                    zipFile("ZoltaNext.app/Contents/Locked/inside", "in", 0444),
                    zipLink("ZoltaNext.app/Contents/Current", "Resources"),
                    zipFile("__MACOSX/ZoltaNext.app/._Info.plist", "metadata")}),
            "");
  const std::string contents = volume() + "/ZoltaNext.app/Contents";
  EXPECT_EQ(test::readFileText(contents + "/Info.plist"), "<plist/>");
  EXPECT_EQ(permissionsOf(contents + "/Info.plist"), 0644u);
  EXPECT_EQ(test::readFileText(contents + "/MacOS/ZoltaNext"), "program");
  EXPECT_EQ(permissionsOf(contents + "/MacOS/ZoltaNext"), 0755u) << "set-id bits are never restored";
  EXPECT_EQ(permissionsOf(contents + "/MacOS"), 0755u);
  EXPECT_EQ(test::readFileText(contents + "/Resources/large.bin"), large);
  EXPECT_EQ(permissionsOf(contents + "/Resources/large.bin"), 0644u) << "installed modes, not the archive's";
  EXPECT_EQ(permissionsOf(contents + "/Locked"), 0755u);
  EXPECT_EQ(test::readFileText(contents + "/Locked/inside"), "in");
  EXPECT_EQ(linkTarget(contents + "/Current"), "Resources");
  EXPECT_FALSE(test::exists(volume() + "/__MACOSX"));
}

// The record of the unpacking is what a scan of the unpacked tree finds, digests and stamps included (folders
// named or implied, a read-only one among them, links, files), and it starts after every change.
TEST_F(ZipUnpack, TheRecordIsWhatAScanOfTheUnpackedTreeFinds) {
  // The destination has to be untouched by other unpackings, since the record is compared with
  // everything found in the volume.
  test::writeZip(archive(),
                 {zipFolder("ZoltaNext.app/"), zipFile("ZoltaNext.app/Contents/Info.plist", "<plist/>"),
                  zipFile("ZoltaNext.app/Contents/MacOS/ZoltaNext", "program", 0755),
                  zipFile("ZoltaNext.app/Contents/Resources/large.bin", std::string(300'000, 'z')),
                  zipFolder("ZoltaNext.app/Contents/Locked/", 0555),
                  zipFile("ZoltaNext.app/Contents/Locked/inside", "in", 0444),
                  zipLink("ZoltaNext.app/Contents/Current", "Resources"),
                  zipFile("__MACOSX/ZoltaNext.app/._Info.plist", "metadata")});

  const ScannedTree written = unpackZipPayload(archive(), volume());

  EXPECT_EQ(written.entries, scanBundleTree(volume()).entries);
  EXPECT_EQ(written.stamps, stampBundleTree(volume()));
  // Five folders (ZoltaNext.app, Contents, MacOS, Resources, Locked), four files and one link make
  // ten. The volume itself and the __MACOSX entry are not counted.
  EXPECT_EQ(written.entries.size(), 10u);
  ASSERT_TRUE(written.started);
  for (const auto& [path, stamp] : written.stamps)
    EXPECT_LE(stamp.changedNs, written.started->changedNs) << path;
  // Comes after the comparisons because a permission change updates the folder's change time.
  // Owner write permission is what lets an ordinary user delete the file inside.
  std::filesystem::permissions(volume() + "/ZoltaNext.app/Contents/Locked", std::filesystem::perms(0755));
}

TEST_F(ZipUnpack, KeepsEmptyPiecesOutOfNames) {
  ASSERT_EQ(unpack({zipFile("ZoltaNext.app//Contents///Info.plist", "p")}), "");
  EXPECT_EQ(test::readFileText(volume() + "/ZoltaNext.app/Contents/Info.plist"), "p");
}

// Archives that validation refuses, unpacked anyway: whatever the hole, nothing may land outside the folder.
struct EscapeCase {
  // Also becomes the test's name, so it must be unique and made of letters and digits.
  const char* label;
  // A plain function pointer, so the table's lambdas cannot capture anything. The outside folder
  // is created when the test runs, after the table is built, and is therefore passed in.
  std::vector<ZipMember> (*members)(const std::string& outside);
  char renamed = 0;
};

void PrintTo(const EscapeCase& escape, std::ostream* out) {
  *out << escape.label;
}

class ZipUnpackEscape : public ZipUnpack, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(ZipUnpackEscape, WritesNothingOutsideTheFolder) {
  test::TempDir outside;
  test::writeFile(outside / "victim", "original");
  EXPECT_EQ(unpack(GetParam().members(outside.path()), GetParam().renamed), dittoFailure);
  EXPECT_EQ(test::readFileText(outside / "victim"), "original");
  // The count of one is the victim file; a second entry would mean something was created beside
  // it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1);
  // Covers the climbing cases, whose target is the parent of the volume and not the outside
  // folder.
  EXPECT_FALSE(test::exists(folder_ / "evil"));
}

const EscapeCase escapes[] = {
    {"FileBelowLinkToOutside",
     [](const std::string& outside) {
       // The link comes first: an unpacker that followed it would create "evil" in the outside
       // folder.
       return std::vector<ZipMember>{zipLink("ZoltaNext.app/x", outside),
                                     zipFile("ZoltaNext.app/x/evil", "e")};
     }},
    {"FolderBelowLinkToOutside",
     [](const std::string& outside) {
       return std::vector<ZipMember>{zipLink("ZoltaNext.app/x", outside), zipFolder("ZoltaNext.app/x/evil/")};
     }},
    {"FileOverLinkToOutsideFile",
     [](const std::string& outside) {
       // After patching, "#" reads "x", so the file has the link's name. Opening it for writing
       // through the link would overwrite the victim.
       return std::vector<ZipMember>{zipLink("ZoltaNext.app/x", outside + "/victim"),
                                     zipFile("ZoltaNext.app/#")};
     },
     'x'},
    {"RelativeLinkClimbingOut",
     [](const std::string&) {
       // From volume/ZoltaNext.app the link leads two levels up, to the folder that holds the
       // volume, so following it would write "evil" there.
       return std::vector<ZipMember>{zipLink("ZoltaNext.app/x", "../.."),
                                     zipFile("ZoltaNext.app/x/evil", "e")};
     }},
    {"DotDotName",
     [](const std::string&) { return std::vector<ZipMember>{zipFile("ZoltaNext.app/../../evil", "e")}; }},
    {"FileThenFolderOfTheSameName",
     [](const std::string&) {
       return std::vector<ZipMember>{zipFile("ZoltaNext.app/x"), zipFile("ZoltaNext.app/x/evil", "e")};
     }},
    {"DuplicateFile",
     [](const std::string&) {
       return std::vector<ZipMember>{zipFile("ZoltaNext.app/x"), zipFile("ZoltaNext.app/#")};
     },
     'x'},
    {"LinkNamedAsFolder",
     [](const std::string& outside) { return std::vector<ZipMember>{zipLink("ZoltaNext.app/x/", outside)}; }},
};

std::string escapeLabel(const ::testing::TestParamInfo<EscapeCase>& escape) {
  return escape.param.label;
}

INSTANTIATE_TEST_SUITE_P(Archives, ZipUnpackEscape, ::testing::ValuesIn(escapes), escapeLabel);

TEST_F(ZipUnpack, RefusesAFolderThatIsALink) {
  test::TempDir outside;
  // The folder made by SetUp is still empty, so a plain remove is enough before a link takes its
  // place.
  std::filesystem::remove(volume());
  std::filesystem::create_directory_symlink(outside.path(), volume());
  EXPECT_EQ(unpack({zipFile("ZoltaNext.app/x")}), dittoFailure);
  EXPECT_TRUE(isEmptyFolder(outside.path()));
}

TEST_F(ZipUnpack, DamagedContentIsTheUnpackToolFailure) {
  test::writeZip(archive(), {zipFile("ZoltaNext.app/x", "QQQQQQQQ")});
  // Same length, so the archive's structure still fits and the content no longer matches its
  // stored CRC-32. The second half of the test has no ZIP structure at all, and both must report
  // the same failure.
  test::patchFileBytes(archive(), "QQQQQQQQ", "QQQQQQQR");
  EXPECT_EQ(unpackArchive(), dittoFailure);
  test::writeFile(archive(), "not an archive");
  EXPECT_EQ(unpackArchive(), dittoFailure);
}

// Declared sizes that do not fit the file system are refused before anything is written: a small archive
// cannot fill the disk. The small file system is mounted in a mount namespace of the child's own.
TEST_F(ZipUnpack, RefusesArchivesLargerThanTheFreeSpace) {
  // The large file is 2 MiB against a 1 MiB file system. The small one comes first and would fit
  // alone, so checking sizes file by file would leave it behind.
  test::writeZip(archive(), {zipFile("ZoltaNext.app/small", "s"),
                             zipFile("ZoltaNext.app/large", std::string(2 << 20, 'x'))});
  const std::string outcome = test::runInChild([&] {
    if (std::string failed = test::mountPrivateTmpfs(volume(), "1m"); !failed.empty()) return failed;
    const std::string reported = unpackArchive();
    // Must be checked in the child: its mount is not visible to the parent, which would see the
    // empty folder underneath and pass regardless.
    return reported + (isEmptyFolder(volume()) ? " nothing written" : " written");
  });
  EXPECT_EQ(outcome, dittoFailure + " nothing written");
}

}  // namespace
}  // namespace zolta
