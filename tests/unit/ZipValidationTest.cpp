/*
 * Runs validateZipPayload on archives written to a temporary folder and compares the exact text of
 * the failure it throws, or the absence of one, with what is expected. A table of small archives
 * covers entry names, links and missing Unix modes, and one parameterised test runs each row.
 * Separate tests cover the entry count, an archive with no entries, and failures of zipinfo and
 * unzip. The rows are built during static initialisation from the message constants and builder
 * functions, so the constants have to stay defined above the table.
 */
#include "install/ZipValidation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Error.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"

namespace zolta {
namespace {

using test::zipFile;
using test::zipFolder;
using test::zipLink;
using test::ZipMember;
using test::zipWithoutUnixMode;

const std::string passes;
// These are compared with Error::description() character by character, so rewording a message in
// the validator means changing it here too.
const std::string invalidListing = "增量安装包目录无效。";
const std::string invalidPath = "增量安装包包含无效路径。";
const std::string invalidLink = "增量安装包包含无效链接。";
const std::string linkOutside = "增量安装包链接越界。";
const std::string linkLoop = "增量安装包包含循环链接。";

// What validation says of an archive: empty when it passes, else the failure's description.
std::string verdict(const std::string& archive) {
  try {
    // Only Error becomes a verdict. An exception of another type leaves this function and fails
    // the test through GoogleTest.
    validateZipPayload(archive);
    return passes;
  } catch (const Error& error) {
    return error.description();
  }
}

// Gives a bundle that passes by itself, with the case's own members after it, so a refusal comes
// from what the row adds. Some rows also depend on the members here: contents/info.plist collides
// in CaseCollision because Contents/Info.plist is already present.
std::vector<ZipMember> bundle(std::vector<ZipMember> extra = {}) {
  std::vector<ZipMember> members = {
      zipFolder("ZoltaNext.app/"),
      zipFolder("ZoltaNext.app/Contents/"),
      zipFile("ZoltaNext.app/Contents/Info.plist", "<plist/>"),
      zipFolder("ZoltaNext.app/Contents/MacOS/"),
      zipFile("ZoltaNext.app/Contents/MacOS/ZoltaNext",
              "\x7f"
              "ELF",
              0755),
      zipFolder("ZoltaNext.app/Contents/Resources/"),
      zipFile("ZoltaNext.app/Contents/Resources/icon.png", "png"),
  };
  members.insert(members.end(), extra.begin(), extra.end());
  return members;
}

// A chain ZoltaNext.app/L1 -> L2 -> ... -> L<length> -> end, ending at a plain file.
std::vector<ZipMember> chainOfLinks(int length) {
  std::vector<ZipMember> members = bundle({zipFile("ZoltaNext.app/end")});
  for (int i = 1; i <= length; ++i) {
    // A target is relative to the folder holding the link. With length 2 this gives L1 -> L2 and
    // L2 -> end, so resolving L1 follows exactly `length` links.
    const std::string next = i == length ? "end" : "L" + std::to_string(i + 1);
    members.push_back(zipLink("ZoltaNext.app/L" + std::to_string(i), next));
  }
  return members;
}

struct ArchiveCase {
  const char* label;
  // The whole archive, in writing order. Rows that would be spoiled by the standard members, such
  // as WithoutUnixModes, list their own instead of calling bundle().
  std::vector<ZipMember> members;
  std::string expected;
  char nulPlaceholder = 0;  // replaced by NUL in the stored names after writing
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case;
// without it the struct would be dumped as raw bytes.
void PrintTo(const ArchiveCase& archive, std::ostream* out) {
  *out << archive.label;
}

class ZipValidationCorpus : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(ZipValidationCorpus, DecidesAsTheRulesSay) {
  test::TempDir folder;
  const std::string archive = folder / "update.zip";
  test::writeZip(archive, GetParam().members);
  // Zero means no patching. The Nul row sets '#', so its stored name a#b becomes a, NUL, b, with
  // the length unchanged.
  if (GetParam().nulPlaceholder != 0) test::patchZipNames(archive, GetParam().nulPlaceholder, '\0');
  EXPECT_EQ(verdict(archive), GetParam().expected);
}

// Many rows come in pairs on either side of a rule. From ZoltaNext.app/Contents/x, the target ".."
// reaches the bundle folder and passes, while "../.." reaches the folder above it and is refused.
// Links are followed, not just read as text: "up" leads to ZoltaNext.app, so "up/.." lands above
// the bundle although the text alone seems to stay in Contents. Targets of 4095 bytes and chains
// of 64 links pass; 4096 bytes and 65 links do not.
const ArchiveCase corpus[] = {
    {"PlainBundle", bundle(), passes},
    {"BundleNameWithoutSlash", {zipFolder("ZoltaNext.app"), zipFile("ZoltaNext.app/x")}, passes},
    {"MetadataFolders", bundle({zipFolder("__MACOSX/"), zipFile("__MACOSX/ZoltaNext.app/._Info.plist")}),
     passes},
    {"DotDotPiece", bundle({zipFile("ZoltaNext.app/Contents/MacOS/../Info.plist")}), invalidPath},
    {"DotPiece", bundle({zipFile("ZoltaNext.app/./Info.plist")}), invalidPath},
    {"DoubleSlashPasses", bundle({zipFile("ZoltaNext.app//Info.plist")}), passes},
    {"Backslash", bundle({zipFile("ZoltaNext.app/Contents\\Info.plist")}), invalidPath},
    {"Nul", bundle({zipFile("ZoltaNext.app/Contents/a#b")}), invalidPath, '#'},
    {"AbsoluteName", bundle({zipFile("/ZoltaNext.app/Contents/x")}), invalidPath},
    {"OtherBundle", bundle({zipFolder("Other.app/")}), invalidPath},
    {"MetadataOfOtherFolder", bundle({zipFile("__MACOSX/Other/x")}), invalidPath},
    {"SimilarPrefix", bundle({zipFile("ZoltaNext.appx/y")}), invalidPath},
    {"TopLevelFile", bundle({zipFile("readme.txt")}), invalidPath},
    {"CaseCollision", bundle({zipFile("ZoltaNext.app/contents/info.plist")}), invalidPath},
    {"NonAsciiCaseCollision", bundle({zipFile("ZoltaNext.app/Ä"), zipFile("ZoltaNext.app/ä")}), invalidPath},
    {"CompositionCollision",
     bundle({zipFile("ZoltaNext.app/Caf\u00e9"), zipFile("ZoltaNext.app/Cafe\u0301")}), invalidPath},
    {"InvalidUtf8NamesDecodeAlike", bundle({zipFile("ZoltaNext.app/\xff"), zipFile("ZoltaNext.app/\xfe")}),
     invalidPath},
    {"InvalidUtf8NameAlonePasses", bundle({zipFile("ZoltaNext.app/\xff")}), passes},
    {"FrameworkCurrentVersion",
     bundle(
         {zipFolder("ZoltaNext.app/Contents/Frameworks/A.framework/Versions/A/"),
          zipLink("ZoltaNext.app/Contents/Frameworks/A.framework/Versions/Current", "A"),
          zipLink("ZoltaNext.app/Contents/Frameworks/A.framework/Resources", "Versions/Current/Resources")}),
     passes},
    {"LinkToSiblingFolder", bundle({zipLink("ZoltaNext.app/Contents/x", "../Resources")}), passes},
    {"LinkToBundleFolder", bundle({zipLink("ZoltaNext.app/Contents/x", "..")}), passes},
    {"LinkAboveBundle", bundle({zipLink("ZoltaNext.app/Contents/x", "../..")}), linkOutside},
    {"LinkIntoAnotherBundle", bundle({zipLink("ZoltaNext.app/x", "../Other.app/y")}), linkOutside},
    {"LinkWithEmptySegmentLeavingBundle", bundle({zipLink("ZoltaNext.app//Contents/x", "../..")}),
     linkOutside},
    {"LinkWithTrailingSlashLeavingBundle", bundle({zipLink("ZoltaNext.app/Contents/x/", "../..")}),
     linkOutside},
    {"LinkClimbingThroughLink",
     bundle({zipLink("ZoltaNext.app/Contents/up", ".."), zipLink("ZoltaNext.app/Contents/x", "up/..")}),
     linkOutside},
    {"AbsoluteLink", bundle({zipLink("ZoltaNext.app/Contents/x", "/Applications")}), invalidLink},
    {"EmptyLink", bundle({zipLink("ZoltaNext.app/Contents/x", "")}), invalidLink},
    {"LinkOf4095Bytes", bundle({zipLink("ZoltaNext.app/Contents/x", std::string(4095, 'a'))}), passes},
    {"LinkOf4096Bytes", bundle({zipLink("ZoltaNext.app/Contents/x", std::string(4096, 'a'))}), invalidLink},
    {"LinkWithLineFeed", bundle({zipLink("ZoltaNext.app/Contents/x", "Resources\nx")}), invalidLink},
    {"LinkWithNul", bundle({zipLink("ZoltaNext.app/Contents/x", std::string("Res\0x", 5))}), invalidLink},
    {"LinkNotUtf8", bundle({zipLink("ZoltaNext.app/Contents/x", "\xff")}), invalidLink},
    {"LinkBelowMetadata", bundle({zipLink("__MACOSX/ZoltaNext.app/x", "y")}), linkOutside},
    {"LinksPointingAtEachOther", bundle({zipLink("ZoltaNext.app/a", "b"), zipLink("ZoltaNext.app/b", "a")}),
     linkLoop},
    {"LinkToItself", bundle({zipLink("ZoltaNext.app/a", "./a")}), linkLoop},
    {"ChainOf64Links", chainOfLinks(64), passes},
    {"ChainOf65Links", chainOfLinks(65), linkLoop},
    {"EntryBelowLinkLeavingBundle",
     bundle({zipLink("ZoltaNext.app/Contents/out", "../../.."), zipFile("ZoltaNext.app/Contents/out/x")}),
     linkOutside},
    {"WithoutUnixModes",
     {zipWithoutUnixMode("ZoltaNext.app/"), zipWithoutUnixMode("ZoltaNext.app/x")},
     invalidListing},
    {"OneEntryWithoutUnixMode", bundle({zipWithoutUnixMode("ZoltaNext.app/x")}), invalidListing},
    {"NameSpanningLines", bundle({zipFile("ZoltaNext.app/a\nb")}), invalidListing},
};

// The label becomes the end of the test's name, so it must be unique and made of letters, digits
// or underscores; GoogleTest rejects other names.
std::string caseLabel(const ::testing::TestParamInfo<ArchiveCase>& archiveCase) {
  return archiveCase.param.label;
}

INSTANTIATE_TEST_SUITE_P(Archives, ZipValidationCorpus, ::testing::ValuesIn(corpus), caseLabel);

// The bundle folder counts as one entry, so the loop starts at 1: a count of 3 gives the folder,
// f1 and f2.
std::vector<ZipMember> manyEntries(int count) {
  std::vector<ZipMember> members;
  members.reserve(static_cast<std::size_t>(count));
  members.push_back(zipFolder("ZoltaNext.app/"));
  for (int i = 1; i < count; ++i) members.push_back(zipFile("ZoltaNext.app/f" + std::to_string(i), ""));
  return members;
}

// The limit is inclusive: 100000 entries pass and one more is refused. The names are all distinct
// and valid, so only the count separates the two archives.
TEST(ZipValidation, EntryCountLimit) {
  test::TempDir folder;
  test::writeZip(folder / "limit.zip", manyEntries(100000));
  EXPECT_EQ(verdict(folder / "limit.zip"), passes);
  test::writeZip(folder / "over.zip", manyEntries(100001));
  EXPECT_EQ(verdict(folder / "over.zip"), invalidListing);
}

TEST(ZipValidation, ArchiveWithoutEntriesIsAnInvalidListing) {
  test::TempDir folder;
  // A bare end-of-central-directory record: 4 signature bytes and 18 zero bytes make the 22 bytes
  // of a well-formed zip with no entries. The explicit length 18 is needed because the zeros could
  // not come from a C string.
  test::writeFile(folder / "empty.zip", std::string("PK\5\6", 4) + std::string(18, '\0'));
  EXPECT_EQ(verdict(folder / "empty.zip"), invalidListing);
}

TEST(ZipValidation, UnreadableListingIsTheListingToolFailure) {
  test::TempDir folder;
  test::writeFile(folder / "not.zip", "this is not an archive");
  // The first file exists but is no zip, and the second is never created; both must give the
  // failure of zipinfo itself, not the invalid listing message.
  EXPECT_EQ(verdict(folder / "not.zip"), toolFailure("zipinfo").description());
  EXPECT_EQ(verdict(folder / "missing.zip"), toolFailure("zipinfo").description());
}

TEST(ZipValidation, UnreadableLinkIsTheExtractionToolFailure) {
  test::TempDir folder;
  const std::string archive = folder / "damaged.zip";
  // The target is changed after writing by one letter, at the same length. Sizes and offsets stay
  // right, so the listing can still be read, but the link's bytes no longer match their recorded
  // CRC-32 and extracting them fails.
  test::writeZip(archive, bundle({zipLink("ZoltaNext.app/Contents/x", "../Resources/QQQQ")}));
  test::patchFileBytes(archive, "../Resources/QQQQ", "../Resources/QQQR");
  EXPECT_EQ(verdict(archive), toolFailure("unzip").description());
}

}  // namespace
}  // namespace zolta
