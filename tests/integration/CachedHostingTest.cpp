// A release hosted as docs/hosting.md says, behind a real cache: the installer reaches nginx over TLS, nginx
// passes to Debian's varnishd running the guide's own VCL, and varnishd fetches from the test server's
// plain-http twin. A fresh install whose download is cut and resumed, and an update by what changed, go
// through it; the cache's log shows what it answered itself. Were the guide to call a file immutable that the
// installer treats otherwise (or to miss one it fetches), these tests would see it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "BuildSettings.h"
#include "Installer/Installer.h"
#include "install/SignatureCheck.h"
#include "platform/Files.h"
#include "platform/ObjectFetch.h"
#include "support/CachingProxy.h"
#include "support/InstallerDoubles.h"
#include "support/Release.h"
#include "support/TestSupport.h"
#include "test-server/TestServer.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using test::exists;

// The folder of the one release on the host, as the guide lays releases out.
constexpr const char* releaseFolder = "/downloads/files/2.0/";

// The guide's VCL, its example origin replaced by the test server's plain-http twin.
std::string guideVcl(int originPort) {
  const std::string guide = test::readFileText(test::sourcePath("docs/hosting.md"));
  const std::string opening = "```vcl\n";
  auto start = guide.find(opening);
  auto end = guide.find("\n```", start);
  if (start == std::string::npos || end == std::string::npos)
    throw std::runtime_error("docs/hosting.md has no VCL");
  std::string vcl = guide.substr(start + opening.size(), end - start - opening.size());
  const std::string examplePort = ".port = \"8080\";";
  auto port = vcl.find(examplePort);
  if (port == std::string::npos) throw std::runtime_error("the guide's VCL names no example origin port");
  return vcl.replace(port, examplePort.size(), ".port = \"" + std::to_string(originPort) + "\";");
}

class CachedHostingTest : public testing::Test {
 protected:
  // Release 2.0 made by the vendor's command from v1 with a new version file, with the pack for v1: an
  // update by what changed fetches a few hundred bytes instead of the image.
  static void SetUpTestSuite() {
    if (!test::installedProgram("varnishd")) return;
    folder_ = new test::TempDir;
    const std::string base = std::string("https://localhost") + releaseFolder;
    test::Release made = test::makeRelease(folder_->path() + "/made", base);
    const std::string app = folder_->path() + "/new/ZoltaNext.app";
    fs::create_directories(folder_->path() + "/new");
    fs::copy(made.v1(), app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    test::writeFile(app + "/Contents/Resources/version.txt", "2.0\n");
    const std::string out = folder_->path() + "/hosted";
    auto result =
        test::runProgram(test::stageBin("zolta-release"),
                         {"--app", app, "--url-base", base, "--out", out, "--previous", made.v1(),
                          "--identity", test::testPki("leaf-chain.pem"), "--key", test::testPki("leaf.key")});
    ASSERT_EQ(result.status, 0) << result.err;
    release_ = new test::Release{out, Payload::decode(test::readFileText(out + "/payload.json"))};
    v1_ = new std::string(made.v1());
  }
  static void TearDownTestSuite() {
    delete v1_;
    delete release_;
    delete folder_;
    v1_ = nullptr;
    release_ = nullptr;
    folder_ = nullptr;
  }

  void SetUp() override {
    if (!test::installedProgram("varnishd")) {
      GTEST_SKIP() << "varnishd is not installed (Debian's package varnish, which scripts/setup installs): "
                      "the hosting guide is not tried through a cache";
    }
    ASSERT_NE(release_, nullptr) << "the release was not made";
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    fs::create_directories(served());
    fs::create_directory_symlink(release_->files(), served() + "/2.0");
    server_.start();
    cache_ = std::make_unique<test::VarnishCache>(home_ / "cache", guideVcl(server_.plainPort()));
    front_ = std::make_unique<test::TlsFront>(home_ / "front", cache_->port());
    std::string base = "https://localhost:" + std::to_string(front_->port()) + releaseFolder;
    base.pop_back();
    payload_ = test::rebasePayload(release_->payload, base);
    ASSERT_FALSE(payload_.tree->packs.empty()) << "the release has no pack for v1";
  }

  // The test server's root: "/downloads/files/NAME" is served from here.
  std::string served() const { return home_ / "served"; }
  std::string cacheFolder() const { return home_ / ".cache/" + std::string(zoltaInstallerIdentifier); }
  std::string destination() const { return home_ / "Applications/ZoltaNext.app"; }
  std::string installedVersion() const {
    return test::readFileText(destination() + "/Contents/Resources/version.txt");
  }

  Installer& launch(std::optional<UpdateRequest> request = std::nullopt) {
    InstallerEnvironment environment;
    environment.loadManifest = [payload = payload_] { return payload; };
    environment.processEnvironment = [] { return std::map<std::string, std::string>{}; };
    Installer& installer = harness_.make(std::move(request), std::move(environment));
    installer.applicationDidFinishLaunching();
    harness_.queue.drain();
    return installer;
  }

  // v1 installed, an empty installer cache, and the update hand-off authorized: the update starts.
  Installer& updateFromV1() {
    fs::remove_all(home_ / "Applications");
    fs::remove_all(cacheFolder());
    fs::create_directories(home_ / "Applications");
    fs::copy(*v1_, destination(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(home_ / "permit");
    Installer& installer = launch(UpdateRequest{destination(), 4242, home_ / "permit/permit",
                                                "5b7d1e94-3c28-4f0a-8e61-2d9c7a40b5f3", std::nullopt});
    installer.authorizeHandoff();
    runBackground();
    return installer;
  }

  void runBackground() { harness_.runBackground(); }

  // What the cache delivered from the `from`th logged request on.
  std::vector<test::VarnishCache::Delivery> deliveries(std::size_t from = 0) const {
    auto all = cache_->deliveries();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  // Every request the installer made lies in the release folder, the guide's immutable class, and was
  // answered as the guide says: kept forever, ranges offered, a range with 206.
  static void expectServedAsTheGuideSays(const std::vector<test::VarnishCache::Delivery>& delivered) {
    ASSERT_FALSE(delivered.empty());
    for (const auto& delivery : delivered) {
      SCOPED_TRACE(delivery.path + " " + delivery.range);
      EXPECT_TRUE(delivery.path.starts_with(releaseFolder));
      EXPECT_EQ(delivery.cacheControl, "public, max-age=31536000, immutable");
      EXPECT_EQ(delivery.acceptRanges, "bytes");
      EXPECT_EQ(delivery.status, delivery.range == "-" ? 200 : 206);
    }
  }

  // The origin sent each file once, whole: every range the installer asked for was cut by the cache.
  void expectOriginSentEachFileOnceWhole() const {
    std::set<std::string> paths;
    for (const auto& request : server_.requests()) {
      EXPECT_FALSE(request.overTls) << request.path << ": only the cache may reach the origin";
      EXPECT_EQ(request.range, "") << request.path;
      EXPECT_TRUE(paths.insert(request.path).second) << request.path << " was fetched from the origin twice";
    }
  }

  static inline test::TempDir* folder_ = nullptr;
  static inline test::Release* release_ = nullptr;
  static inline std::string* v1_ = nullptr;  // kept in the first release made, whose v2 is not hosted

  test::TempDir home_;
  test::TestServer server_{served(), test::testPki("tls-server.pem"), test::testPki("tls-server.key")};
  std::unique_ptr<test::VarnishCache> cache_;
  std::unique_ptr<test::TlsFront> front_;
  Payload payload_;
  test::QuietWorkspace workspace_;
  test::ControllerHarness harness_{workspace_};
};

TEST_F(CachedHostingTest, AFreshInstallCutMidwayResumesFromTheCache) {
  ASSERT_GT(payload_.bytes, test::TlsFront::fastBytes) << "an image the front sends whole cannot be cut";
  Installer& installer = launch();
  installer.start();
  auto blocks = std::move(harness_.background.blocks);
  harness_.background.blocks.clear();
  ASSERT_EQ(blocks.size(), 1u);
  std::thread download(blocks.front());
  // The front sends the first MiB at once and then trickles: the user pauses within it.
  const std::string part = cacheFolder() + "/" + payload_.sha256 + ".dmg.part";
  for (int i = 0; i < 2000 && !(exists(part) && fs::file_size(part) >= test::TlsFront::fastBytes / 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  harness_.queue.drain();
  installer.start();
  download.join();
  harness_.queue.drain();
  ASSERT_EQ(harness_.view->buttonTitle, "继续下载") << harness_.view->message;
  const auto kept = static_cast<std::int64_t>(fs::file_size(part));
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, payload_.bytes);

  installer.start();
  runBackground();
  EXPECT_TRUE(installer.completed) << harness_.view->message;
  EXPECT_EQ(installedVersion(), "2.0\n");
  EXPECT_NO_THROW(verifyApplication(destination()));

  auto delivered = deliveries();
  expectServedAsTheGuideSays(delivered);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].path, std::string(releaseFolder) + "ZoltaNext.dmg");
  EXPECT_EQ(delivered[1].path, delivered[0].path);
  EXPECT_EQ(delivered[1].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(delivered[1].hitMiss, "hit") << "the resumed range came from the origin, not the cache";
  expectOriginSentEachFileOnceWhole();
}

TEST_F(CachedHostingTest, AnUpdateByWhatChangedIsServedByTheCacheAndTheNextOneByTheCacheAlone) {
  Installer& first = updateFromV1();
  EXPECT_TRUE(first.completed) << harness_.view->message;
  EXPECT_EQ(installedVersion(), "2.0\n");
  auto delivered = deliveries();
  expectServedAsTheGuideSays(delivered);
  for (const auto& delivery : delivered)
    EXPECT_FALSE(delivery.path.ends_with("/ZoltaNext.dmg")) << "the update fell back to the image";
  expectOriginSentEachFileOnceWhole();
  const std::size_t originRequests = server_.requests().size();

  Installer& second = updateFromV1();
  EXPECT_TRUE(second.completed) << harness_.view->message;
  EXPECT_EQ(installedVersion(), "2.0\n");
  auto again = deliveries(delivered.size());
  expectServedAsTheGuideSays(again);
  for (const auto& delivery : again)
    EXPECT_EQ(delivery.hitMiss, "hit") << delivery.path << " " << delivery.range;
  EXPECT_EQ(server_.requests().size(), originRequests) << "the cache kept what the guide calls immutable";
}

// An update whose installed files hold only some of a pack's bases asks for the usable parts as byte ranges
// (bytes=A-B), several at once: asked by the installer's own fetch, they are cut from the cached pack.
TEST_F(CachedHostingTest, RangesOfAPackAreCutFromTheCachedPack) {
  const TreePack& pack = payload_.tree->packs.begin()->second;
  const std::string bytes = test::readFileText(release_->files() + "/packs/" + lastComponent(pack.url));
  // The table, then the parts after it: the stretches an update asks for.
  const std::int64_t partsStart = pack.tableBytes;
  ASSERT_LT(partsStart, pack.bytes);
  ObjectFetch fetch({{pack.url, home_ / "table.part", pack.tableBytes, 0},
                     {pack.url, home_ / "rest.part", pack.bytes - partsStart, partsStart}},
                    std::string(zoltaCaBundle), TransferTimeouts{});
  ASSERT_EQ(fetch.run(std::chrono::milliseconds(10), [] {}), ObjectFetch::Outcome::complete)
      << fetch.failure();
  EXPECT_EQ(test::readFileText(home_ / "table.part"),
            bytes.substr(0, static_cast<std::size_t>(pack.tableBytes)));
  EXPECT_EQ(test::readFileText(home_ / "rest.part"), bytes.substr(static_cast<std::size_t>(partsStart)));

  auto delivered = deliveries();
  expectServedAsTheGuideSays(delivered);
  std::set<std::string> ranges;
  for (const auto& delivery : delivered) ranges.insert(delivery.range);
  EXPECT_EQ(ranges, (std::set<std::string>{
                        "bytes=0-" + std::to_string(pack.tableBytes - 1),
                        "bytes=" + std::to_string(partsStart) + "-" + std::to_string(pack.bytes - 1)}));
  expectOriginSentEachFileOnceWhole();
}

}  // namespace
}  // namespace zolta
