/*
 * Checks how an application bundle on disk is scanned, limited and later proved unchanged, on
 * small trees built in temporary folders. A scan yields entries (kind, digest, executable flag,
 * link target), a stamp for each object and a reading of the file system's clock. The stamp walk,
 * the rescan and the single-file check compare later stamps with these to decide whether contents
 * must be read again, and a stamp counts as proof only when it is older than the scan's start.
 * Tests set that start to extreme values instead of waiting for time to pass. Work that changes
 * limits or mounts runs in a child process.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "payload/Digest.h"
#include "platform/BundleInfo.h"
#include "platform/BundleTree.h"
#include "platform/StampCheck.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

TEST(BundleTree, RecordsEveryObjectWithoutFollowingLinks) {
  TempDir dir;
  std::string bundle = dir / "X.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  writeFile(bundle + "/Contents/MacOS/run", "", 0750);
  writeFile(bundle + "/Contents/data", "abc", 0600);
  fs::create_symlink("/etc", bundle + "/Contents/etc");

  ResourceMap tree = scanBundleTree(bundle).entries;
  // Contents, MacOS, run, data and the link make five: the bundle folder itself is not an entry,
  // and following the link would have added what lies in /etc.
  ASSERT_EQ(tree.size(), 5u);
  EXPECT_EQ(tree["Contents"].kind, ResourceEntry::Kind::folder);
  EXPECT_EQ(tree["Contents/MacOS"].kind, ResourceEntry::Kind::folder);
  // Of the mode only the right to execute is recorded: 0750 gives true here and 0600 gives false
  // for the data file below.
  EXPECT_EQ(tree["Contents/MacOS/run"],
            (ResourceEntry{ResourceEntry::Kind::file,
                           "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                           true,
                           {}}));
  EXPECT_EQ(tree["Contents/data"],
            (ResourceEntry{ResourceEntry::Kind::file,
                           "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                           false,
                           {}}));
  // A link is recorded by its target text as written, with no digest, so the target need not exist
  // or be readable.
  EXPECT_EQ(tree["Contents/etc"], (ResourceEntry{ResourceEntry::Kind::link, {}, false, "/etc"}));
}

TEST(BundleTree, LimitsAndSpecialFilesEndTheScan) {
  TempDir dir;
  std::string bundle = dir / "X.app";
  fs::create_directories(bundle + "/a/b/c");
  writeFile(bundle + "/a/file", "");

  ResourceLimits few;
  // The tree holds four objects (a, a/b, a/b/c and a/file), one more than this allows.
  few.entries = 3;
  EXPECT_THROW(scanBundleTree(bundle, few), SignatureRefused);
  ResourceLimits shallow;
  // a/b/c has three components, so it is the depth that ends this scan; the number of entries is
  // left at its default.
  shallow.pathComponents = 2;
  EXPECT_THROW(scanBundleTree(bundle, shallow), SignatureRefused);

  ::mkfifo((bundle + "/a/pipe").c_str(), 0644);
  // The default limits apply again, so the pipe is what ends the scan. It has to be told by its
  // type, since opening a pipe for reading can block until a writer comes.
  EXPECT_THROW(scanBundleTree(bundle), SignatureRefused);

  fs::create_symlink(bundle, dir / "link.app");
  EXPECT_THROW(scanBundleTree(dir / "link.app"), SignatureRefused) << "the bundle folder itself is a link";
}

TEST(BundleFiles, AreReadBoundedAndWithoutFollowingLinks) {
  TempDir dir;
  std::string bundle = dir / "X.app";
  fs::create_directories(bundle + "/Contents");
  writeFile(bundle + "/Contents/small", "12345");
  // The limit is inclusive: five bytes pass under 5. Under 4 the read is refused rather than cut
  // short, so a caller never gets part of a file.
  EXPECT_EQ(readBundleFile(bundle, "Contents/small", 5), "12345");
  EXPECT_THROW(readBundleFile(bundle, "Contents/small", 4), SignatureRefused);
  fs::create_symlink("small", bundle + "/Contents/link");
  // The link's target is a readable file in the same folder and well under the limit, so it is
  // refused for being a link alone.
  EXPECT_THROW(readBundleFile(bundle, "Contents/link", 100), SignatureRefused);
  fs::create_directory(bundle + "/Contents/folder");
  EXPECT_THROW(readBundleFile(bundle, "Contents/folder", 100), SignatureRefused);
}

TEST(BundleInfo, ReadsTheKeysOfXmlAndRefusesOtherContent) {
  BundleInfo info = parseBundleInfo(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>com.zolta.test.next</string>"
      "<key>CFBundleExecutable</key><string>ZoltaNext</string>"
      "<key>CFBundleShortVersionString</key><string>2.1</string></dict></plist>");
  EXPECT_EQ(info.identifier, "com.zolta.test.next");
  EXPECT_EQ(info.executable, "ZoltaNext");
  EXPECT_EQ(info.version, "2.1");
  // The cases are no content, no XML, a list whose top is an array, and a wanted key with a value
  // of the wrong type. The last is an error here, whereas a wrong type under the probation key is
  // only ignored.
  for (const char* bad :
       {"", "not a plist", "<plist version=\"1.0\"><array/></plist>",
        "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>1</integer></dict></plist>"}) {
    EXPECT_THROW(parseBundleInfo(bad), SignatureRefused) << bad;
  }
}

// Only an integer from 5 to 600 asks for a probation; every other value under the key is ignored, visibly.
TEST(BundleInfo, TakesAProbationOnlyFromAnIntegerInRange) {
  // `ignored` tells apart two cases that both give no seconds: a key that is absent (false) and a
  // key whose value cannot be used (true).
  struct Case {
    const char* entry;
    std::optional<int> seconds;
    bool ignored;
  };
  // 5 and 600 are the last accepted values, 4 and 601 the first refused. The string and the real
  // would be in range as numbers, so only their type rules them out.
  const Case cases[] = {
      {"", std::nullopt, false},
      {"<key>ZoltaProbationSeconds</key><integer>5</integer>", 5, false},
      {"<key>ZoltaProbationSeconds</key><integer>600</integer>", 600, false},
      {"<key>ZoltaProbationSeconds</key><integer>4</integer>", std::nullopt, true},
      {"<key>ZoltaProbationSeconds</key><integer>601</integer>", std::nullopt, true},
      {"<key>ZoltaProbationSeconds</key><integer>-30</integer>", std::nullopt, true},
      {"<key>ZoltaProbationSeconds</key><string>30</string>", std::nullopt, true},
      {"<key>ZoltaProbationSeconds</key><real>30.0</real>", std::nullopt, true},
      {"<key>ZoltaProbationSeconds</key><true/>", std::nullopt, true},
  };
  for (const Case& c : cases) {
    BundleInfo info =
        parseBundleInfo(std::string("<plist version=\"1.0\"><dict>"
                                    "<key>CFBundleIdentifier</key><string>com.zolta.test.next</string>") +
                        c.entry + "</dict></plist>");
    EXPECT_EQ(info.probationSeconds, c.seconds) << c.entry;
    EXPECT_EQ(info.probationIgnored, c.ignored) << c.entry;
  }
}

// Files are hashed on every core; the result must not depend on which thread hashed what, nor the failure
// reported on which thread met its object first.
TEST(BundleTree, HashingOnEveryCoreGivesTheSingleThreadedResultAndFailure) {
  TempDir dir;
  std::string bundle = dir / "X.app";
  fs::create_directories(bundle + "/Contents/Resources");
  ResourceMap expected{{"Contents", {ResourceEntry::Kind::folder, {}, false, {}}},
                       {"Contents/Resources", {ResourceEntry::Kind::folder, {}, false, {}}}};
  // The lengths run from 0 to 599 * 97 = 58103 bytes and no two are equal, so no two files share
  // their content, and a digest stored under the wrong name shows up. Every third file is
  // executable, which checks that the flag stays with its file too.
  for (int i = 0; i < 600; ++i) {
    const std::string name = "Contents/Resources/f" + std::to_string(i);
    const std::string content(static_cast<std::size_t>(i) * 97, static_cast<char>('a' + i % 26));
    writeFile(bundle + "/" + name, content, i % 3 == 0 ? 0755 : 0644);
    expected[name] = {ResourceEntry::Kind::file, sha256Hex(content), i % 3 == 0, {}};
  }
  // Repeated because threads are scheduled differently from run to run; a single round could be
  // right by chance.
  for (int round = 0; round < 5; ++round) EXPECT_EQ(scanBundleTree(bundle).entries, expected) << round;

  ::mkfifo((bundle + "/Contents/Resources/pipe").c_str(), 0644);
  // Equal messages fall together in the set, so a message that varied with the threads would leave
  // more than one.
  std::set<std::string> failures;
  for (int round = 0; round < 5; ++round) {
    try {
      scanBundleTree(bundle);
    } catch (const SignatureRefused& refusal) {
      failures.insert(refusal.what());
    }
  }
  EXPECT_EQ(failures,
            (std::set<std::string>{"Contents/Resources/pipe is neither a file, a folder nor a link"}));
}

// The walk that proves a tree unchanged runs on every core over folders at several depths: it must visit
// every folder (an untouched tree keeps its stamps) and see any change anywhere in it.
TEST(BundleTree, TheStampWalkSeesEveryChangeAtAnyDepth) {
  // Each change is applied to a fresh tree between the stamping and the comparison. The first one
  // does nothing and is the control: without it, a walk that reported every tree as changed would
  // pass.
  const std::pair<const char*, std::function<void(const std::string&)>> changes[] = {
      {"nothing", [](const std::string&) {}},
      {"a file written again", [](const std::string& b) { writeFile(b + "/Contents/A/B/C/deep", "xyz!"); }},
      {"a file added deep", [](const std::string& b) { writeFile(b + "/Contents/A/B/C/new", ""); }},
      {"a file removed", [](const std::string& b) { fs::remove(b + "/Contents/Z/last"); }},
      {"a folder added", [](const std::string& b) { fs::create_directory(b + "/Contents/A/B/D"); }},
      {"a mode changed",
       [](const std::string& b) { fs::permissions(b + "/Contents/A/top", fs::perms::owner_all); }},
      {"two folders swapped",
       [](const std::string& b) {
         // Three renames, because a folder cannot be renamed onto one that is not empty. The files
         // inside are not written; what changes is which folder stands under each name.
         fs::rename(b + "/Contents/A/B", b + "/Contents/swap");
         fs::rename(b + "/Contents/Z", b + "/Contents/A/B");
         fs::rename(b + "/Contents/swap", b + "/Contents/Z");
       }},
      {"a link pointed elsewhere",
       [](const std::string& b) {
         // A link's target cannot be edited in place, so the link is removed and made anew under
         // the same name.
         fs::remove(b + "/Contents/Z/link");
         fs::create_symlink("elsewhere", b + "/Contents/Z/link");
       }},
  };
  for (const auto& [label, change] : changes) {
    // A new tree for each change, so that one change cannot hide behind the traces of another.
    TempDir dir;
    const std::string bundle = dir / "X.app";
    // Forty sibling folders give the threads enough to share out, next to the deep branch A/B/C.
    for (int i = 0; i < 40; ++i) fs::create_directories(bundle + "/Contents/Many/" + std::to_string(i));
    fs::create_directories(bundle + "/Contents/A/B/C");
    fs::create_directories(bundle + "/Contents/Z");
    writeFile(bundle + "/Contents/A/top", "1");
    writeFile(bundle + "/Contents/A/B/C/deep", "abc");
    writeFile(bundle + "/Contents/Z/last", "z");
    fs::create_symlink("last", bundle + "/Contents/Z/link");
    const TreeStamps earlier = stampBundleTree(bundle);
    change(bundle);
    // The label is made a std::string because comparing two character pointers would compare
    // addresses, not text.
    EXPECT_EQ(treeKeepsStamps(bundle, earlier), std::string(label) == "nothing") << label;
  }
}

// A file the scan hashed is taken to hold those bytes later, without reading it, only while it is the same
// object with the same stamp, stamped before the scan began.
TEST(BundleTree, AFileHoldsWhatTheScanHashedOnlyWhileItsStampProvesIt) {
  TempDir dir;
  const std::string bundle = dir / "X.app";
  fs::create_directories(bundle + "/Contents");
  writeFile(bundle + "/Contents/base", "abc");
  ScannedTree earlier = scanBundleTree(bundle);
  // Fatal on failure, since the lines below dereference `started`.
  ASSERT_TRUE(earlier.started.has_value()) << "the scan read the file system's clock";
  const ObjectStamp stamp = earlier.stamps.at("Contents/base");
  ScannedTree inTheTick = earlier;
  // The scan now starts at the very moment of the file's last modification. Equal is not earlier,
  // so the stamp proves nothing; the change time is set to the maximum so that only the
  // modification time can be the cause.
  inTheTick.started->modifiedNs = stamp.modifiedNs;
  inTheTick.started->changedNs = std::numeric_limits<std::int64_t>::max();
  // Puts the scan's start after every stamp, so the file just written counts as older than the
  // scan without any waiting.
  earlier.started->modifiedNs = earlier.started->changedNs = std::numeric_limits<std::int64_t>::max();
  ScannedTree noClock = earlier;
  noClock.started.reset();
  const std::string digest = sha256Hex("abc");
  ObjectStamp rewritten = stamp;
  // One nanosecond is enough: the stamp has to be equal, not merely close.
  ++rewritten.changedNs;
  // The first row is the one that holds, and the others depart from it. The folder row brings the
  // folder's own recorded stamp, so it fails for what the object is and not for a stamp that
  // differs. `tree` is a reference, so the scans above must outlive the table.
  const struct {
    const char* name;
    const ScannedTree& tree;
    std::string path, sha256;
    ObjectStamp stamp;
    bool holds;
  } cases[] = {
      {"the same object, unchanged", earlier, "Contents/base", digest, stamp, true},
      {"written since", earlier, "Contents/base", digest, rewritten, false},
      {"another content asked for", earlier, "Contents/base", sha256Hex("abd"), stamp, false},
      {"another path", earlier, "Contents/other", digest, stamp, false},
      {"a folder", earlier, "Contents", digest, earlier.stamps.at("Contents"), false},
      {"no clock read by the scan", noClock, "Contents/base", digest, stamp, false},
      {"stamped in the scan's tick", inTheTick, "Contents/base", digest, stamp, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(holdsWhatWasHashed(c.tree, c.path, c.sha256, c.stamp), c.holds) << c.name;
}

// A wide tree (thousands of sibling folders, as an unpacked package tree has) is walked with a handful of
// descriptors open, not one per folder waiting: under a tight open-file limit it still proves itself
// unchanged, and the process has descriptors left for its other threads.
TEST(BundleTree, TheStampWalkOfAWideTreeHoldsFewDescriptors) {
  TempDir dir;
  const std::string bundle = dir / "X.app";
  // Makes 600 folders below Wide, far more than the 64 descriptors allowed later, so a walk that
  // kept one open for every waiting folder would run out.
  for (int i = 0; i < 300; ++i)
    fs::create_directories(bundle + "/Contents/Wide/" + std::to_string(i) + "/sub");
  // Taken before the limit is lowered, so only the comparison has to manage with few descriptors.
  const TreeStamps earlier = stampBundleTree(bundle);
  // In a child, because the limit would otherwise bind the tests that follow, and without
  // privileges a lowered hard limit cannot be raised again.
  const std::string outcome = test::runInChild([&]() -> std::string {
    const struct rlimit tight { 64, 64 };
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return "no limit set";
    return treeKeepsStamps(bundle, earlier) ? "unchanged" : "differs";
  });
  EXPECT_EQ(outcome, "unchanged");
}

// The stamps prove a tree unchanged only outside the tick of the scan they came from: a file changed in it
// is read again, whatever its stamp says.
TEST(BundleTree, ARescanReadsOnlyFilesChangedTooCloseToTheEarlierScan) {
  TempDir dir;
  std::string bundle = dir / "X.app";
  fs::create_directories(bundle + "/Contents");
  writeFile(bundle + "/Contents/data", "abc");
  const ScannedTree earlier = scanBundleTree(bundle);
  ScannedTree doctored = earlier;
  // A digest the file does not have, used as a marker: if it survives the rescan, the earlier
  // entry was taken over; if the real digest comes back, the file was read.
  doctored.entries["Contents/data"].sha256 = std::string(64, '0');

  ASSERT_TRUE(earlier.started.has_value()) << "the scan read the file system's clock";
  ObjectStamp later = *earlier.started;  // every stamp older than the scan
  // Copied from the real reading and changed only in its times, so it still names the same file
  // system.
  later.modifiedNs = later.changedNs = std::numeric_limits<std::int64_t>::max();
  doctored.started = later;
  EXPECT_EQ(rescanBundleTree(bundle, doctored).entries, doctored.entries) << "the contents are not read";

  ObjectStamp inTheTick = *earlier.started;
  // With the start at zero no stamp is older than the scan, so nothing is proved and the file must
  // be read.
  inTheTick.modifiedNs = inTheTick.changedNs = 0;
  ObjectStamp otherFileSystem = later;
  // Times from two file systems cannot be set against each other, so even a start later than every
  // stamp proves nothing here.
  ++otherFileSystem.device;
  const std::pair<const char*, std::optional<ObjectStamp>> unproved[] = {
      {"every stamp in the scan's tick", inTheTick},
      {"the clock of another file system", otherFileSystem},
      {"no clock read", std::nullopt},
  };
  for (const auto& [label, started] : unproved) {
    doctored.started = started;
    // Compared with the untouched scan, so the marker must have given way to the real digest.
    EXPECT_EQ(rescanBundleTree(bundle, doctored).entries, earlier.entries)
        << label << ": the contents are read";
  }
  writeFile(bundle + "/Contents/more", "");
  EXPECT_EQ(rescanBundleTree(bundle, doctored).entries.size(), 3u) << "an added object means a full scan";
}

// On a file system that stamps to the second (ext4 with 128-byte inodes, in a loop-mounted image), a file
// written again, to the same size, within the second of its last change keeps every stamp. The rescan must
// read it again, however far into that second the earlier scan began by the system's clock.
TEST(BundleTree, ARescanCatchesAChangeWithinTheSecondOfAFileSystemStampingToTheSecond) {
  // Mounting the image needs root.
  ZOLTA_SKIP_WITHOUT_ROOT();
  TempDir dir;
  const std::string image = dir / "coarse.img";
  const std::string mounted = dir / "mounted";
  fs::create_directory(mounted);
  writeFile(image, "");
  // Sets the size to 16 MiB (16 << 20) without writing the blocks, which leaves a sparse file to
  // format.
  ASSERT_EQ(::truncate(image.c_str(), 16 << 20), 0);
  // -F is needed because the target is a regular file and not a block device; inodes of 128 bytes
  // have no room for the fractions of a second.
  const auto made = test::runProgram("/usr/sbin/mkfs.ext4", {"-q", "-F", "-I", "128", image});
  if (made.status != 0) GTEST_SKIP() << "no mkfs.ext4: " << made.err;

  const std::string outcome = test::runInChild([&]() -> std::string {
    // The child first gets a mount namespace of its own and then makes its mounts private, so that
    // the image never appears outside it. The other order would change the namespace shared with
    // the parent. The mount goes away with the child, so there is no unmounting.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "skip: no mount namespace";
    const auto attached = test::runProgram("/usr/bin/mount", {"-o", "loop", image, mounted});
    // The prefix lets the parent tell a missing facility from a failure.
    if (attached.status != 0) return "skip: no loop device: " + attached.err;
    const std::string bundle = mounted + "/X.app";
    fs::create_directories(bundle + "/Contents");
    const std::string data = bundle + "/Contents/data";
    // A round counts only if both writes leave the same stamps. Each round starts by writing the
    // first content again, because the round before left the second.
    for (int round = 0; round < 20; ++round) {
      writeFile(data, "abc");
      const ScannedTree earlier = scanBundleTree(bundle);
      writeFile(data, "xyz");
      // The second ended in between: the stamps show the change by themselves. Try again.
      if (stampBundleTree(bundle) != earlier.stamps) continue;
      // The stamps are equal here, so they cannot show the change; only the distrust of stamps too
      // close to the scan's start makes the rescan read the file.
      return rescanBundleTree(bundle, earlier).entries.at("Contents/data").sha256 == sha256Hex("xyz")
                 ? "caught"
                 : "missed";
    }
    // Twenty rounds without equal stamps settle nothing, and this text fails the comparison below
    // instead of passing unnoticed.
    return "no round within one second";
  });
  // The skip is declared here, in the test's own process, from the text the child handed back.
  if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "caught");
}

}  // namespace
}  // namespace zolta
