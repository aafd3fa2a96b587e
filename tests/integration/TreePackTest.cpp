// Updates by what changed that take the pack made for the installed release: whole, resumed, in ranges
// beside the contents it cannot give, and never trusted beyond what its table and the contents' digests
// prove. Real releases v1 -> v2 -> v3 published with the vendor's publisher, over the HTTPS test server.
#include <gtest/gtest.h>

#include "integration/DifferentialFixture.h"
#include "payload/TreePackFile.h"

namespace zolta {
namespace {

using namespace zolta::test;
namespace fs = std::filesystem;

constexpr std::string_view packsPrefix = "/downloads/files/packs/";

class TreePackTest : public TreePatchTest {
 protected:
  // The SHA-256 of the signed record of the release `bundle`, by which the manifest names its pack.
  static std::string recordOf(const std::string& bundle) {
    return sha256Hex(test::readFileText(bundle + "/" + std::string(codeResourcesFile)));
  }

  std::vector<RequestRecord> requestsSince(std::size_t before) const {
    auto all = server_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  // The Range headers of the requests for the pack since `before` (empty: the whole pack).
  std::vector<std::string> packRequests(std::size_t before) const {
    std::vector<std::string> ranges;
    for (const RequestRecord& request : requestsSince(before)) {
      if (request.path.starts_with(packsPrefix)) ranges.push_back(request.range);
    }
    return ranges;
  }

  // The pack published for `installed`, as a file on the server.
  std::string packFile(const Payload& payload, const std::string& installed) const {
    return files() + "/packs/" + lastComponent(payload.tree->packs.at(recordOf(installed)).url);
  }

  TreeUpdate::Timing quickRetries() const {
    TreeUpdate::Timing timing;
    timing.tick = std::chrono::milliseconds(10);
    timing.sleep = [](std::chrono::milliseconds) {};
    return timing;
  }
};

// An installed copy of either earlier release takes the pack made for it in one transfer beside the index's
// patch: nothing else is requested.
TEST_F(TreePackTest, AnInstalledReleaseTakesItsPackWhole) {
  Payload payload = publishWithPacks(v3_, {v2_, v1_});
  ASSERT_EQ(payload.tree->packs.size(), 2u);
  for (const std::string& installed : {v2_, v1_}) {
    SCOPED_TRACE(installed);
    install(installed);
    std::size_t before = server_.requests().size();
    Installer& installer = update(payload);
    expectInstalled(installer, "3.0\n");
    EXPECT_FALSE(installer.treeFailed);
    // The two side by side: the pack's transfer starts as soon as the installed release is known.
    std::map<std::string, std::string> requests;
    for (const RequestRecord& request : requestsSince(before)) requests[request.path] = request.range;
    EXPECT_EQ(requests,
              (std::map<std::string, std::string>{
                  {std::string(patchesPrefix) + indexPatchName(payload, installed), ""},
                  {std::string(packsPrefix) + lastComponent(payload.tree->packs.at(recordOf(installed)).url),
                   ""}}));
  }
}

// A pack whose transfer breaks goes on from the bytes on disk, by a range request, like the image.
TEST_F(TreePackTest, APackCutOffIsResumedWhereItStopped) {
  Payload payload = publishWithPacks(v3_, {v2_});
  install(v2_);
  const auto packBytes = static_cast<std::int64_t>(fs::file_size(packFile(payload, v2_)));
  ASSERT_GT(packBytes, 200);
  std::size_t before = server_.requests().size();
  // The pack's first transfer ends after 100 bytes.
  server_.setFault({Fault::Kind::dropAfter, 100}, 1, "packs/");
  TreeUpdate update(payload, destination(), cache(), quickRetries());
  std::shared_ptr<Staging> staging = update.run([](std::int64_t, std::int64_t) {});
  ASSERT_TRUE(staging);
  EXPECT_NO_THROW(staging->verify(zoltaTeam));
  EXPECT_EQ(packRequests(before), (std::vector<std::string>{"", "bytes=100-"}));
  EXPECT_TRUE(requested(objectsPrefix, before).empty());
}

// A pack that the server does not have (not yet on the CDN, say) is not retried like a network failure:
// the contents come one by one at once.
TEST_F(TreePackTest, APackTheServerDoesNotHaveIsNotWaitedFor) {
  Payload payload = publishWithPacks(v3_, {v2_});
  fs::remove(packFile(payload, v2_));
  install(v2_);
  std::size_t before = server_.requests().size();
  TreeUpdate update(payload, destination(), cache(), quickRetries());
  std::shared_ptr<Staging> staging = update.run([](std::int64_t, std::int64_t) {});
  ASSERT_TRUE(staging);
  EXPECT_NO_THROW(staging->verify(zoltaTeam));
  EXPECT_EQ(packRequests(before).size(), 1u);
  EXPECT_TRUE(requested(patchesPrefix, before).contains(patchName(v2_)));
}

// A part whose bytes are not the ones its table names is never applied: its content is fetched by itself
// (here the patch from the installed data file), and the rest still comes from the pack.
TEST_F(TreePackTest, APartWithOtherBytesIsFetchedByItself) {
  Payload payload = publishWithPacks(v3_, {v2_});
  const std::string file = packFile(payload, v2_);
  std::string bytes = test::readFileText(file);
  const TreePack& pack = payload.tree->packs.at(recordOf(v2_));
  const TreePackTable table = decodeTreePackTable(bytes.substr(0, static_cast<std::size_t>(pack.tableBytes)));
  ASSERT_FALSE(table.parts.empty());
  const TreePackPart& first = table.parts.front();
  ASSERT_EQ(first.content, recordedDigest(v3_, data));
  bytes[static_cast<std::size_t>(first.offset + first.bytes / 2)] ^= 0x5a;
  fs::remove(file);
  test::writeFile(file, bytes);

  install(v2_);
  std::size_t before = server_.requests().size();
  Installer& installer = update(payload);
  expectInstalled(installer, "3.0\n");
  EXPECT_FALSE(installer.treeFailed);
  EXPECT_EQ(packRequests(before).size(), 1u);
  EXPECT_TRUE(requested(patchesPrefix, before).contains(patchName(v2_)));
  EXPECT_FALSE(imageRequested(before));
}

// An installed file that no longer holds the base of its part: the pack is fetched in ranges around that
// part (the table and the parts still usable), and the content comes by itself beside them. (Below the
// controller, which would refuse the altered installed application.) Altered after this process checked it,
// the application counts as the pack's release by the check's stamps: the pack comes whole, the altered
// file's patch is not applied (its base is no longer the file hashed), and the content comes by itself.
class TreePackRanges : public TreePackTest, public testing::WithParamInterface<bool> {};

TEST_P(TreePackRanges, AnAlteredBaseTakesOnlyTheUsablePartsInRanges) {
  const bool checkedBeforeTheChange = GetParam();
  // v4 gives the data file a new stretch too large to fetch for nothing, and adds a few small files.
  const std::string v4 = home_ / "v4/ZoltaNext.app";
  copyBundle(v3_, v4);
  std::string bytes = test::readFileText(v3_ + "/" + data);
  for (std::size_t i = 200'000; i < 350'000; ++i)
    bytes[i] = static_cast<char>(bytes[i] ^ static_cast<char>((i * 2654435761u) >> 24));
  test::writeFile(v4 + "/" + data, bytes);
  test::writeFile(v4 + "/Contents/Resources/version.txt", "4.0\n");
  for (int i = 0; i < 5; ++i)
    test::writeFile(v4 + "/Contents/Resources/notes-" + std::to_string(i) + ".txt",
                    "notes " + std::to_string(i));
  test::signWithTool(v4);
  Payload payload = publishWithPacks(v4, {v3_});
  install(v3_);
  std::optional<CheckedTree> checked;
  if (checkedBeforeTheChange) {
    // A file stamped in the check's own tick proves nothing by its stamp, and would be hashed again.
    test::waitForTheNextFileSystemTick();
    checked = verifyApplication(destination());
  }
  alterInstalledData();

  const TreePack& pack = payload.tree->packs.at(recordOf(v3_));
  const std::string packBytes = test::readFileText(packFile(payload, v3_));
  const TreePackTable table =
      decodeTreePackTable(packBytes.substr(0, static_cast<std::size_t>(pack.tableBytes)));
  ASSERT_EQ(table.parts.size(), 7u);  // the data file's patch first, then the small files
  ASSERT_EQ(table.parts.front().content, recordedDigest(v4, data));
  std::size_t before = server_.requests().size();
  TreeUpdate update(payload, destination(), cache(), quickRetries());
  if (checked) update.proveBasesBy(&*checked);
  std::shared_ptr<Staging> staging = update.run([](std::int64_t, std::int64_t) {});
  ASSERT_TRUE(staging);
  EXPECT_NO_THROW(staging->verify(zoltaTeam));
  std::vector<std::string> ranges = packRequests(before);
  std::sort(ranges.begin(), ranges.end());
  const std::vector<std::string> expected =
      checkedBeforeTheChange ? std::vector<std::string>{""}
                             : std::vector<std::string>{"bytes=0-" + std::to_string(pack.tableBytes - 1),
                                                        "bytes=" + std::to_string(table.parts[1].offset) +
                                                            "-" + std::to_string(pack.bytes - 1)};
  EXPECT_EQ(ranges, expected);
  EXPECT_TRUE(requested(objectsPrefix, before).contains(recordedDigest(v4, data)));
  EXPECT_FALSE(imageRequested(before));
}

INSTANTIATE_TEST_SUITE_P(LaunchChecks, TreePackRanges, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& check) {
                           return check.param ? "CheckedBeforeTheChange" : "Unchecked";
                         });

// When the side beside the fetch fails (here the proof of the bases: the installed data file was changed, so
// its object would make the update cost more than the image), the fetch is ended at once instead of waited
// for: the image is fetched next, and nothing more of what is no longer needed.
TEST_F(TreePackTest, AFailureBesideTheFetchEndsItInsteadOfWaiting) {
  const std::string v4 = home_ / "v4/ZoltaNext.app";
  copyBundle(v3_, v4);
  std::string big = incompressible(1'500'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(big[i] ^ static_cast<char>(i * 7));
  test::writeFile(v4 + "/Contents/Resources/big.bin", big);
  test::writeFile(v4 + "/Contents/Resources/version.txt", "4.0\n");
  test::writeFile(v4 + "/" + data,
                  test::readFileText(v3_ + "/" + data).replace(700'000, 100, std::string(100, 'c')));
  test::signWithTool(v4);
  Payload payload = publish(v4, {v3_});
  install(v3_);
  alterInstalledData();

  // An image that the plan on the record's word stays clearly below, and the proved plan does not.
  auto size = [this](const std::string& name) {
    return static_cast<std::int64_t>(fs::file_size(files() + "/" + name));
  };
  const std::string bigObject = "objects-zstd/" + recordedDigest(v4, "Contents/Resources/big.bin");
  const std::int64_t common = size(bigObject) +
                              size("objects-zstd/" + recordedDigest(v4, "Contents/Resources/version.txt")) +
                              3 * requestCost;
  const std::int64_t expected =
      common + size("patches/" + recordedDigest(v3_, data) + "-" + recordedDigest(v4, data));
  const std::int64_t proved = common + size("objects-zstd/" + recordedDigest(v4, data));
  payload.bytes = (size("ZoltaNext.tree2") + expected + proved) / 2 * 10 / 9;

  server_.setRateLimit(300'000);
  std::size_t before = server_.requests().size();
  TreeUpdate update(payload, destination(), cache(), quickRetries());
  EXPECT_THROW(update.run([](std::int64_t, std::int64_t) {}), TreeRefused);
  server_.setRateLimit(0);
  // Never fetched whole: ended on the way, or not even started.
  for (const RequestRecord& request : requestsSince(before)) {
    if (request.path == "/downloads/files/" + bigObject) {
      EXPECT_LT(request.bytesSent, size(bigObject));
    }
  }
}

// An installer that does not know packs (a manifest without them) updates the same release one content at a
// time: the release still publishes every object and patch.
TEST_F(TreePackTest, AnInstallerThatIgnoresPacksStillUpdatesByContents) {
  Payload payload = publishWithPacks(v3_, {v2_});
  payload.tree->packs.clear();
  install(v2_);
  std::size_t before = server_.requests().size();
  Installer& installer = update(payload);
  expectInstalled(installer, "3.0\n");
  EXPECT_TRUE(packRequests(before).empty());
  EXPECT_TRUE(requested(patchesPrefix, before).contains(patchName(v2_)));
}

}  // namespace
}  // namespace zolta
