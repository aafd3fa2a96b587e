// The desktop entry of an installed bundle: its text for paths and names that need escaping (each written
// entry checked by desktop-file-validate), and how the file takes its place.
#include "platform/DesktopEntry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "platform/Error.h"
#include "support/DesktopEntryCheck.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;

// The expected values are the raw text after the equals sign, with escapes still in place, not
// what a desktop would show after decoding them.
struct EntryCase {
  const char* label;
  std::string bundle;
  std::string displayName;  // CFBundleDisplayName
  std::string name;         // CFBundleName
  // The display name wins, then the bundle name, and with both empty the result is ZoltaNext.
  // Names get only the escaping of string values: a backslash is doubled and a leading space
  // becomes \s. Control characters turn into spaces, and a byte that is not UTF-8 becomes U+FFFD,
  // the bytes ef bf bd.
  std::string expectedName;
  // Exec is escaped in two layers, first as a quoted argument and then as a string value. A double
  // quote in the path becomes \" and then \\", and a single backslash grows to four. A percent
  // sign is doubled because it would start a field code, but does not force quotes by itself.
  std::string expectedExec;
};

// GoogleTest finds this overload by argument type and prints the label in its messages instead of
// the raw bytes of the struct.
void PrintTo(const EntryCase& c, std::ostream* out) {
  *out << c.label;
}

class DesktopEntryText : public testing::TestWithParam<EntryCase> {};

TEST_P(DesktopEntryText, NamesAndQuotesAsDesktopsReadThem) {
  const EntryCase& c = GetParam();
  // Filled in by hand, since the bundle paths of these cases do not exist on disk.
  BundleInfo info;
  info.identifier = "com.zolta.test.next";
  info.executable = "ZoltaNext";
  info.displayName = c.displayName;
  info.name = c.name;
  const std::string text = desktopEntryText(c.bundle, info);
  EXPECT_EQ(test::valueInDesktopEntry(text, "Name"), c.expectedName);
  EXPECT_EQ(test::valueInDesktopEntry(text, "Exec"), c.expectedExec);
  // A missing key reads back as the key's name in this bracketed form, so absence can be compared
  // like any value.
  EXPECT_EQ(test::valueInDesktopEntry(text, "Icon"), "(no Icon)") << "the bundle has no icon on disk";

  // The validator works on files and expects the .desktop ending, so the text is written out
  // first. An empty answer means that it had no complaint.
  test::TempDir folder;
  writeDesktopEntry(folder.path(), "com.zolta.test.next.desktop", text);
  EXPECT_EQ(test::desktopEntryComplaints(folder / "com.zolta.test.next.desktop"), "");
}

// The tail shared by the expected Exec values. It needs no escaping itself, so quotes and escapes
// in a case come from the folder in front of it.
const std::string executable = "/ZoltaNext.app/Contents/MacOS/ZoltaNext";

// Tab and newline need only the string layer, \t and \n, but still put the path in quotes, as do
// the space, the single quote and the shell characters. Non-ASCII letters need neither quotes nor
// escapes. The name cases keep a plain path, so that Exec stays the same while only Name varies.
INSTANTIATE_TEST_SUITE_P(
    PathsAndNames, DesktopEntryText,
    testing::Values(
        EntryCase{"plain", "/home/u/Applications/ZoltaNext.app", "", "", "ZoltaNext",
                  "/home/u/Applications" + executable},
        EntryCase{"space", "/home/u/My Apps/ZoltaNext.app", "", "", "ZoltaNext",
                  "\"/home/u/My Apps" + executable + "\""},
        EntryCase{"double quote", R"(/home/u/say "hi"/ZoltaNext.app)", "", "", "ZoltaNext",
                  R"("/home/u/say \\"hi\\")" + executable + "\""},
        EntryCase{"percent", "/home/u/100%/ZoltaNext.app", "", "", "ZoltaNext", "/home/u/100%%" + executable},
        EntryCase{"percent and space", "/home/u/100% done/ZoltaNext.app", "", "", "ZoltaNext",
                  "\"/home/u/100%% done" + executable + "\""},
        EntryCase{"backslash", R"(/home/u/back\slash/ZoltaNext.app)", "", "", "ZoltaNext",
                  R"("/home/u/back\\\\slash)" + executable + "\""},
        EntryCase{"dollar", "/home/u/$HOME/ZoltaNext.app", "", "", "ZoltaNext",
                  R"("/home/u/\\$HOME)" + executable + "\""},
        EntryCase{"backtick", "/home/u/`id`/ZoltaNext.app", "", "", "ZoltaNext",
                  R"("/home/u/\\`id\\`)" + executable + "\""},
        EntryCase{"single quote", "/home/u/it's/ZoltaNext.app", "", "", "ZoltaNext",
                  "\"/home/u/it's" + executable + "\""},
        EntryCase{"tab", "/home/u/a\tb/ZoltaNext.app", "", "", "ZoltaNext",
                  R"("/home/u/a\tb)" + executable + "\""},
        EntryCase{"newline", "/home/u/a\nb/ZoltaNext.app", "", "", "ZoltaNext",
                  R"("/home/u/a\nb)" + executable + "\""},
        EntryCase{"shell characters", "/home/u/a&b;c|d<e>f~g*h?i#j(k)/ZoltaNext.app", "", "", "ZoltaNext",
                  "\"/home/u/a&b;c|d<e>f~g*h?i#j(k)" + executable + "\""},
        EntryCase{"not ASCII", "/home/u/应用程序/ZoltaNext.app", "", "", "ZoltaNext",
                  "/home/u/应用程序" + executable},
        EntryCase{"display name first", "/a/ZoltaNext.app", "Zolta 创作", "Zolta", "Zolta 创作",
                  "/a" + executable},
        EntryCase{"bundle name next", "/a/ZoltaNext.app", "", "Zolta", "Zolta", "/a" + executable},
        EntryCase{"name with backslash", "/a/ZoltaNext.app", R"(Zolta\Next)", "", R"(Zolta\\Next)",
                  "/a" + executable},
        EntryCase{"name with control characters", "/a/ZoltaNext.app", "Zolta\nNext\t2", "", "Zolta Next 2",
                  "/a" + executable},
        EntryCase{"name with a leading space", "/a/ZoltaNext.app", " Zolta", "", R"(\sZolta)",
                  "/a" + executable},
        EntryCase{"name not UTF-8", "/a/ZoltaNext.app", "Zolta\xff", "", "Zolta\xef\xbf\xbd",
                  "/a" + executable}),
    [](const testing::TestParamInfo<EntryCase>& entry) {
      // Test names may hold only letters and digits here and must differ from each other, so the
      // other characters of the label are dropped: "name not UTF-8" becomes namenotUTF8.
      std::string name;
      for (char c : std::string(entry.param.label)) {
        // isalnum is undefined for negative values, which a plain char can have, hence the cast.
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      }
      return name;
    });

// A bundle on disk with the property list `entries` (inside <dict>).
std::string makeBundle(const std::string& path, const std::string& entries) {
  // Only the folders are made; no executable file is put in MacOS, so tests using this bundle
  // cannot rely on one being there.
  fs::create_directories(path + "/Contents/MacOS");
  fs::create_directories(path + "/Contents/Resources");
  // The extra entries are pasted in as they are, so a caller must pass well-formed key and value
  // elements, or an empty string for none.
  test::writeFile(path + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.zolta.test.next</string>"
                  "<key>CFBundleExecutable</key><string>ZoltaNext</string>" +
                      entries + "</dict></plist>\n");
  return path;
}

TEST(DesktopEntryIcon, IsTheBundlesIconFileWhenItIsAFileInItsResources) {
  test::TempDir folder;
  const std::string bundle = makeBundle(folder / "ZoltaNext.app", "");
  test::writeFile(bundle + "/Contents/Resources/Zolta.png", "png");
  test::writeFile(bundle + "/Contents/Resources/Zolta.icns", "icns");
  // A folder with an image's name shows that existing is not enough: the icon must be a file.
  fs::create_directory(bundle + "/Contents/Resources/Folder.png");
  // This file really exists, and three steps up from Resources lead to it. A plain existence check
  // would therefore accept ../../../outside.png, and only the rule that icons stay within the
  // bundle's resources refuses it.
  test::writeFile(folder / "outside.png", "png");
  BundleInfo info;
  info.identifier = "com.zolta.test.next";
  info.executable = "ZoltaNext";
  // A name without an extension finds the .icns file, so Zolta gives Zolta.icns. A name with an
  // extension is taken as it stands: Zolta.svg does not fall back to the .png or .icns beside it.
  for (const auto& [iconFile, expected] : std::vector<std::pair<std::string, std::string>>{
           {"Zolta.png", bundle + "/Contents/Resources/Zolta.png"},
           {"Zolta", bundle + "/Contents/Resources/Zolta.icns"},
           {"Zolta.svg", "(no Icon)"},
           {"", "(no Icon)"},
           {"Missing.png", "(no Icon)"},
           {"Folder.png", "(no Icon)"},
           {"../../../outside.png", "(no Icon)"},
       }) {
    // The other fields stay the same through the loop, so the icon name alone decides the result.
    info.iconFile = iconFile;
    EXPECT_EQ(test::valueInDesktopEntry(desktopEntryText(bundle, info), "Icon"), expected) << iconFile;
  }
}

TEST(DesktopEntryText, RefusesWhatNoEntryCanName) {
  BundleInfo info;
  info.identifier = "com.zolta.test.next";
  info.executable = "ZoltaNext";
  // A bad byte in a display name is replaced, but in a path the replacement would name a different
  // file, so the path is refused.
  EXPECT_THROW(desktopEntryText("/home/u/\xff/ZoltaNext.app", info), std::invalid_argument);
  EXPECT_THROW(desktopEntryText("relative/ZoltaNext.app", info), std::invalid_argument);
  // The executable must be one plain name inside the bundle. An empty name, the parent folder or a
  // path with slashes could point at something else.
  for (const char* name : {"", "..", "../../bin/sh"}) {
    info.executable = name;
    EXPECT_THROW(desktopEntryText("/a/ZoltaNext.app", info), std::invalid_argument) << name;
  }
  // The identifier becomes a file name, so a slash would leave the folder and a leading dot would
  // hide the entry.
  for (const char* identifier : {"", ".hidden", "com/zolta", "com zolta", "com.zolta\n"})
    EXPECT_THROW(desktopEntryName(identifier), std::invalid_argument) << identifier;
  // Dots inside the name, hyphens, underscores and digits are all kept as they are.
  EXPECT_EQ(desktopEntryName("com.zolta.test-next_1"), "com.zolta.test-next_1.desktop");
}

// Each test gets a new fixture object and with it an empty folder. The applications folder below
// it does not exist until a test or the writer makes it.
class DesktopEntryFile : public testing::Test {
 protected:
  std::string applications() const { return folder_ / "share/applications"; }
  std::string entry() const { return applications() + "/com.zolta.test.next.desktop"; }
  // Lists every name, hidden ones included, so a leftover temporary file cannot go unnoticed. The
  // order is unspecified, which does not matter while a single name is expected.
  std::vector<std::string> namesIn(const std::string& path) const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(path)) names.push_back(item.path().filename());
    return names;
  }

  test::TempDir folder_;
};

TEST_F(DesktopEntryFile, MissingFoldersAreMadeForTheUserAlone) {
  writeDesktopEntry(applications(), "com.zolta.test.next.desktop", "new\n");
  EXPECT_EQ(test::readFileText(entry()), "new\n");
  struct stat status {};
  ASSERT_EQ(::stat(applications().c_str(), &status), 0);
  // The mask keeps the permission bits together with the set-id and sticky bits, so an extra one
  // among those fails the comparison too.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  // lstat looks at the entry itself; stat would report the mode of a link's target.
  ASSERT_EQ(::lstat(entry().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(DesktopEntryFile, AnExistingEntryIsReplacedAndNoTemporaryStays) {
  writeDesktopEntry(applications(), "com.zolta.test.next.desktop", "old\n");
  writeDesktopEntry(applications(), "com.zolta.test.next.desktop", "new\n");
  EXPECT_EQ(test::readFileText(entry()), "new\n");
  // A second name here would be a temporary file left behind by one of the two writes.
  EXPECT_EQ(namesIn(applications()), std::vector<std::string>{"com.zolta.test.next.desktop"});
}

TEST_F(DesktopEntryFile, ALinkAtTheEntrysPathIsReplacedNeverFollowed) {
  fs::create_directories(applications());
  test::writeFile(folder_ / "elsewhere", "someone's file\n");
  // The link's target exists and can be written, so a writer that opened the path directly would
  // succeed and overwrite the other file without any error.
  fs::create_symlink(folder_ / "elsewhere", entry());
  writeDesktopEntry(applications(), "com.zolta.test.next.desktop", "new\n");
  EXPECT_EQ(test::readFileText(folder_ / "elsewhere"), "someone's file\n");
  EXPECT_FALSE(fs::is_symlink(entry()));
  EXPECT_EQ(test::readFileText(entry()), "new\n");
}

TEST_F(DesktopEntryFile, AFolderAtTheEntrysPathIsAFailureThatLeavesNoTemporary) {
  // Makes the applications folder as well, so the write fails because of the folder in the entry's
  // place and not for lack of a parent.
  fs::create_directories(entry());
  EXPECT_THROW(writeDesktopEntry(applications(), "com.zolta.test.next.desktop", "new\n"), Error);
  // The one remaining name is the blocking folder itself, which also shows that the failed write
  // did not remove it.
  EXPECT_EQ(namesIn(applications()), std::vector<std::string>{"com.zolta.test.next.desktop"});
}

// The expected folder is relative because the test's own folder gets its path only at run time;
// HERE stands in the table for the same reason.
struct DataHomeCase {
  const char* label;
  const char* dataHome;        // nullptr: unset; "HERE": an absolute folder of the test
  std::string expectedFolder;  // below the test's folder
};

void PrintTo(const DataHomeCase& c, std::ostream* out) {
  *out << c.label;
}

class RegisteredApplication : public testing::TestWithParam<DataHomeCase> {
 protected:
  // Members are initialized in the order of declaration, and home_ needs this folder's path, so it
  // has to come first. HOME then points below it, which keeps the default location away from the
  // real user's applications.
  test::TempDir folder_;
  test::ScopedVariable home_{"HOME", folder_ / "home"};
  test::ScopedVariable dataHome_{"XDG_DATA_HOME", ""};
};

TEST_P(RegisteredApplication, LandsInTheDataFolderOfTheBaseDirectoryRules) {
  const DataHomeCase& c = GetParam();
  // Unset and empty are separate cases, since getenv gives a null pointer for one and an empty
  // string for the other.
  if (c.dataHome == nullptr) {
    ::unsetenv("XDG_DATA_HOME");
  } else {
    ::setenv("XDG_DATA_HOME", std::string(c.dataHome) == "HERE" ? (folder_ / "data").c_str() : c.dataHome, 1);
  }
  const std::string bundle = makeBundle(folder_ / "Applications/ZoltaNext.app", "");
  // Only the bundle's path is passed in, so the identifier in the entry's file name and the
  // executable in Exec have to come from the bundle's property list.
  registerApplication(bundle);
  const std::string entry = folder_ / (c.expectedFolder + "/com.zolta.test.next.desktop");
  EXPECT_EQ(test::desktopEntryValue(entry, "Exec"), bundle + "/Contents/MacOS/ZoltaNext");
  EXPECT_EQ(test::desktopEntryComplaints(entry), "");
}

// The base directory rules treat an unset or empty variable as $HOME/.local/share and tell
// programs to ignore a relative path, so three of the cases share one folder. Only the absolute
// path is followed, giving data/applications.
INSTANTIATE_TEST_SUITE_P(DataHomes, RegisteredApplication,
                         testing::Values(DataHomeCase{"unset", nullptr, "home/.local/share/applications"},
                                         DataHomeCase{"empty", "", "home/.local/share/applications"},
                                         DataHomeCase{"relative", "data", "home/.local/share/applications"},
                                         DataHomeCase{"absolute", "HERE", "data/applications"}),
                         [](const testing::TestParamInfo<DataHomeCase>& home) {
                           // These labels are single words of letters, so they serve as test names
                           // without filtering.
                           return std::string(home.param.label);
                         });

}  // namespace
}  // namespace zolta
