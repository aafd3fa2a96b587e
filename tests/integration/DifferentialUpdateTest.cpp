// The differential update through the controller in the hand-off mode: real releases v1 -> v2 published
// with the vendor's publisher, the real HTTPS server on loopback with its request log, real signatures and
// files. Only the window, the queues and the running-client query are doubles.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "BuildSettings.h"
#include "Installer/Installer.h"
#include "install/SignatureCheck.h"
#include "install/TreeAssembly.h"
#include "install/TreeUpdate.h"
#include "payload/Digest.h"
#include "payload/ObjectStore.h"
#include "payload/TreeIndexFile.h"
#include "platform/BundleTree.h"
#include "platform/CmsSignature.h"
#include "platform/CodeResources.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/UniqueFd.h"
#include "release/TreeStore.h"
#include "support/BundleFixture.h"
#include "support/InstallerDoubles.h"
#include "support/Release.h"
#include "support/TestSupport.h"
#include "test-server/TestServer.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using test::exists;

constexpr std::string_view objectsPrefix = "/downloads/files/objects/";

class QuietWorkspace final : public Workspace {
 public:
  bool isRunning(std::string_view) override { return false; }
  void openApplication(const std::string& bundle, const OpenConfiguration&,
                       OpenCompletion completion) override {
    opened.push_back(bundle);
    completion(std::nullopt, std::make_exception_ptr(failure("not opened in this test")));
  }
  std::vector<std::string> opened;
};

// The file contents of a signed bundle, by digest, as its record names them.
std::set<std::string> contentsOf(const std::string& bundle) {
  std::set<std::string> found;
  CodeResources record =
      parseCodeResources(test::readFileText(bundle + "/" + std::string(codeResourcesFile)));
  for (const auto& [path, entry] : record.entries) {
    if (entry.kind == ResourceEntry::Kind::file) found.insert(entry.sha256);
  }
  return found;
}

std::string recordedDigest(const std::string& bundle, const std::string& path) {
  CodeResources record =
      parseCodeResources(test::readFileText(bundle + "/" + std::string(codeResourcesFile)));
  return record.entries.at(path).sha256;
}

void copyBundle(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// An index of the client's identifier for `entries`, signed with the team's key, as only the vendor can.
TreeIndex signedIndex(const ResourceMap& entries, std::map<std::string, std::int64_t> sizes = {}) {
  std::string resources = serializeCodeResources({std::string(zoltaIdentifier), entries});
  std::string signature =
      signDetached(resources, readFile(test::testPki("leaf-chain.pem")), readFile(test::testPki("leaf.key")));
  return {resources, signature, std::move(sizes)};
}

// `index` made exactly `bytes` long with size lines for contents no record names: they lie outside the
// signature. Each line is a digest sorting after every real one, a space, a number of 1 to 9 digits and a
// line feed (67 to 75 bytes), so that their sizes together stay far below the limit of a tree.
std::string padIndex(std::string index, std::int64_t bytes) {
  auto missing = bytes - static_cast<std::int64_t>(index.size());
  std::int64_t lines = (missing + 74) / 75;
  if (missing < 67 * lines || missing < 0) throw std::logic_error("the index cannot be padded to that size");
  std::int64_t extra = missing - 67 * lines;
  for (std::int64_t i = 0; i < lines; ++i) {
    std::int64_t digits = 1 + std::min<std::int64_t>(extra, 8);
    extra -= digits - 1;
    char counter[9];
    std::snprintf(counter, sizeof counter, "%08llx", static_cast<unsigned long long>(i));
    index +=
        std::string(56, 'f') + counter + " 1" + std::string(static_cast<std::size_t>(digits - 1), '0') + "\n";
  }
  return index;
}

class DifferentialUpdateTest : public test::ReleaseFixture<> {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    fs::create_directories(files());
    fs::copy_file(release_->image(), files() + "/ZoltaNext.dmg");
    copyBundle(release_->v1(), destination());
    server_.start();
    base_ = server_.url("");
    base_.pop_back();
  }

  std::string files() const { return home_ / "served"; }
  std::string destination() const { return home_ / "Applications/ZoltaNext.app"; }
  std::string cache() const { return home_ / ".cache/" + std::string(zoltaInstallerIdentifier); }
  std::string installedVersion() const {
    return test::readFileText(destination() + "/Contents/Resources/version.txt");
  }

  // Publishes `bundle` as the new release's tree on the server; the manifest names it and the v2 image.
  Payload publish(const std::string& bundle) {
    PublishedTree published = publishTree(bundle, files() + "/ZoltaNext.tree", files() + "/objects");
    Payload payload = test::rebasePayload(release_->payload, base_);
    payload.tree =
        TreeSource{base_ + "/ZoltaNext.tree", published.sha256, published.bytes, base_ + "/objects/"};
    return payload;
  }

  // Publishes `index` as the new release's tree, objects and all contents aside.
  Payload publishIndex(const TreeIndex& index) {
    std::string text = encodeTreeIndex(index);
    test::writeFile(files() + "/ZoltaNext.tree", text);
    Payload payload = test::rebasePayload(release_->payload, base_);
    payload.tree = TreeSource{base_ + "/ZoltaNext.tree", sha256Hex(text),
                              static_cast<std::int64_t>(text.size()), base_ + "/objects/"};
    return payload;
  }

  Installer& launch(const Payload& payload) {
    InstallerEnvironment environment;
    environment.loadManifest = [payload] { return payload; };
    environment.processEnvironment = [] { return std::map<std::string, std::string>{}; };
    std::string permitFolder = home_ / "permit";
    fs::create_directories(permitFolder);
    Installer& installer = harness_.make(UpdateRequest{destination(), 4242, permitFolder + "/permit",
                                                       "5b7d1e94-3c28-4f0a-8e61-2d9c7a40b5f3", std::nullopt},
                                         std::move(environment));
    installer.applicationDidFinishLaunching();
    harness_.queue.drain();
    return installer;
  }

  // Runs every background block on this thread, and what their reports start in turn (the fallback's
  // download), until nothing is left.
  void runBackground() {
    while (!harness_.background.blocks.empty()) {
      auto blocks = std::move(harness_.background.blocks);
      harness_.background.blocks.clear();
      for (auto& block : blocks) block();
      harness_.queue.drain();
    }
  }

  Installer& update(const Payload& payload) {
    Installer& installer = launch(payload);
    installer.authorizeHandoff();
    runBackground();
    return installer;
  }

  std::set<std::string> requestedObjects() const {
    std::set<std::string> found;
    for (const auto& request : server_.requests()) {
      if (request.path.starts_with(objectsPrefix)) found.insert(request.path.substr(objectsPrefix.size()));
    }
    return found;
  }
  bool imageRequested() const {
    for (const auto& request : server_.requests()) {
      if (request.path.ends_with("/ZoltaNext.dmg")) return true;
    }
    return false;
  }

  void expectInstalled(Installer& installer, const std::string& version) {
    EXPECT_TRUE(installer.completed) << harness_.view->message;
    EXPECT_EQ(installedVersion(), version);
    EXPECT_NO_THROW(verifyApplication(destination()));
    EXPECT_EQ(workspace_.opened, std::vector<std::string>{destination()});
    // Staging folders and fetched objects are gone; the lock files stay.
    if (exists(cache())) {
      for (const auto& entry : fs::directory_iterator(cache()))
        EXPECT_FALSE(entry.is_directory()) << entry.path();
    }
  }

  test::TempDir home_;
  test::TestServer server_{files(), test::testPki("tls-server.pem"), test::testPki("tls-server.key")};
  std::string base_;
  QuietWorkspace workspace_;
  test::ControllerHarness harness_{workspace_};
};

TEST_F(DifferentialUpdateTest, OnlyTheChangedContentsAreFetched) {
  Installer& installer = update(publish(release_->v2()));
  expectInstalled(installer, "2.0\n");
  std::set<std::string> changed;
  std::set<std::string> before = contentsOf(release_->v1());
  for (const std::string& sha256 : contentsOf(release_->v2())) {
    if (!before.contains(sha256)) changed.insert(sha256);
  }
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(requestedObjects(), changed);
  EXPECT_FALSE(imageRequested());
  EXPECT_FALSE(installer.treeFailed);
  // The bar measured the bytes to fetch, as for the image, up to the last of them.
  auto& shown = harness_.view->messages;
  auto verifying = std::find(shown.begin(), shown.end(), "正在校验安装包…");
  ASSERT_NE(verifying, shown.begin());
  EXPECT_TRUE(std::prev(verifying)->starts_with("正在下载 100.0% · ")) << *std::prev(verifying);
}

TEST_F(DifferentialUpdateTest, ALinkOrModeChangeAloneFetchesNoObject) {
  // The new release differs from the installed one by a link's text and an execute bit only.
  std::string changed = home_ / "changed/ZoltaNext.app";
  copyBundle(release_->v1(), changed);
  std::string link = changed + "/Contents/Frameworks/Engine.framework/Engine";
  fs::remove(link);
  fs::create_symlink("Versions/A/Engine", link);
  ::chmod((changed + "/Contents/Resources/version.txt").c_str(), 0755);
  test::signWithTool(changed);

  Installer& installer = update(publish(changed));
  expectInstalled(installer, "1.0\n");
  EXPECT_TRUE(requestedObjects().empty());
  EXPECT_FALSE(imageRequested());
  EXPECT_EQ(fs::read_symlink(destination() + "/Contents/Frameworks/Engine.framework/Engine"),
            "Versions/A/Engine");
  struct stat status {};
  ASSERT_EQ(::stat((destination() + "/Contents/Resources/version.txt").c_str(), &status), 0);
  EXPECT_NE(status.st_mode & 0100, 0u);
}

// Whatever goes wrong before the pipeline, the same run downloads the full image and the update succeeds.
TEST_F(DifferentialUpdateTest, AFailureBeforeThePipelineFallsBackToTheImageOnce) {
  struct Case {
    std::string name;
    std::function<Payload()> publishSabotaged;
    bool objectsRequested;
  } cases[] = {
      {"corrupted object",
       [this] {
         Payload payload = publish(release_->v2());
         std::string object =
             files() + "/objects/" + recordedDigest(release_->v2(), "Contents/Resources/assets.bin");
         std::string bytes = test::readFileText(object);
         bytes[bytes.size() / 2] ^= 0x5A;
         fs::remove(object);
         test::writeFile(object, bytes);
         return payload;
       },
       true},
      {"missing object",
       [this] {
         Payload payload = publish(release_->v2());
         fs::remove(files() + "/objects/" + recordedDigest(release_->v2(), "Contents/Info.plist"));
         return payload;
       },
       true},
      {"index signed by another team", [this] { return publish(foreign().v2()); }, false},
      {"index that does not match the manifest",
       [this] {
         Payload payload = publish(release_->v2());
         payload.tree->sha256 = std::string(64, 'c');
         return payload;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(files() + "/objects");
    fs::remove_all(cache());
    fs::remove_all(home_ / "Applications");
    copyBundle(release_->v1(), destination());
    harness_.view->messages.clear();
    workspace_.opened.clear();
    std::size_t before = server_.requests().size();

    Installer& installer = update(c.publishSabotaged());
    expectInstalled(installer, "2.0\n");
    EXPECT_TRUE(installer.treeFailed);
    auto requests = server_.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before].path, "/downloads/files/ZoltaNext.tree");
    EXPECT_TRUE(requests.back().path.ends_with("/ZoltaNext.dmg"));
    bool objects = false;
    for (std::size_t i = before; i < requests.size(); ++i)
      objects = objects || requests[i].path.starts_with(objectsPrefix);
    EXPECT_EQ(objects, c.objectsRequested);
  }
}

// Whatever the cache holds is proved by its digest before it is used, however well it fits otherwise. The
// new release is installed, by its tree or else by the image, never what the cache offered.
TEST_F(DifferentialUpdateTest, WhatTheCacheHoldsIsProvedBeforeItIsUsed) {
  const std::string objects = TreeUpdate::objectsFolder(cache());
  // The new release holds more files than the old one, so that the old index is short enough to be padded.
  const std::string release = home_ / "new/ZoltaNext.app";
  copyBundle(release_->v2(), release);
  for (int i = 0; i < 20; ++i) {
    std::string name = "/Contents/Resources/more-" + std::to_string(i) + ".txt";
    test::writeFile(release + name, name);
  }
  test::signWithTool(release);
  struct Case {
    std::string name;
    std::function<void(const Payload&)> plant;
    bool treeFailed;
  } cases[] = {
      {"an older signed index padded to the pinned size, with its objects",
       [&](const Payload& payload) {
         publishTree(release_->v1(), home_ / "old.tree", objects);
         std::string old = padIndex(test::readFileText(home_ / "old.tree"), payload.tree->bytes);
         ASSERT_EQ(static_cast<std::int64_t>(old.size()), payload.tree->bytes);
         // Nothing but the digest tells it from the index the manifest names.
         ASSERT_NO_THROW(checkTreeIndex(decodeTreeIndex(old), zoltaTeam));
         test::writeFile(objects + "/" + payload.tree->sha256, old);
       },
       false},
      {"an object of its size with other bytes",
       [&](const Payload&) {
         fs::create_directories(objects);
         test::writeFile(objects + "/" + recordedDigest(release_->v2(), "Contents/Resources/version.txt"),
                         "0.9\n");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache());
    fs::remove_all(home_ / "Applications");
    copyBundle(release_->v1(), destination());
    workspace_.opened.clear();
    std::size_t before = server_.requests().size();
    Payload payload = publish(release);
    c.plant(payload);

    Installer& installer = update(payload);
    expectInstalled(installer, "2.0\n");
    EXPECT_EQ(installer.treeFailed, c.treeFailed);
    auto requests = server_.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before].path, "/downloads/files/ZoltaNext.tree");
  }
}

// Another installer fetching objects holds the store: the end of this install leaves its objects alone.
TEST_F(DifferentialUpdateTest, AnotherRunsObjectsOutliveThisInstall) {
  ObjectStore other(TreeUpdate::objectsFolder(cache()));
  other.lock();
  const std::string object = other.path(sha256Hex("fetched by the other run"));
  test::writeFile(object, "fetched by the other run");

  Installer& installer = update(publish(release_->v2()));
  EXPECT_TRUE(installer.completed) << harness_.view->message;
  EXPECT_EQ(installedVersion(), "2.0\n");
  EXPECT_TRUE(exists(object));

  // Once that run is done, the next install removes them.
  other.unlock();
  fs::remove_all(home_ / "Applications");
  copyBundle(release_->v1(), destination());
  workspace_.opened.clear();
  expectInstalled(update(publish(release_->v2())), "2.0\n");
  EXPECT_FALSE(exists(TreeUpdate::objectsFolder(cache())));
}

TEST_F(DifferentialUpdateTest, PauseKeepsTheFetchedBytesAndResumeGoesOn) {
  Payload payload = publish(release_->v2());
  // A slow link, so that the pause comes in the middle of the objects.
  server_.setRateLimit(400'000);
  Installer& installer = launch(payload);
  installer.authorizeHandoff();
  auto blocks = std::move(harness_.background.blocks);
  harness_.background.blocks.clear();
  ASSERT_EQ(blocks.size(), 1u);
  std::thread fetch(blocks[0]);
  std::string objects = TreeUpdate::objectsFolder(cache());
  auto partBytes = [&] {
    std::uintmax_t bytes = 0;
    if (exists(objects)) {
      for (const auto& entry : fs::directory_iterator(objects))
        if (entry.path().extension() == ".part") bytes += entry.file_size();
    }
    return bytes;
  };
  for (int i = 0; i < 800 && partBytes() < 300'000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  harness_.queue.drain();
  EXPECT_EQ(harness_.view->buttonTitle, "暂停下载");
  installer.start();
  EXPECT_FALSE(harness_.view->buttonEnabled);
  fetch.join();
  harness_.queue.drain();
  EXPECT_FALSE(installer.busy);
  EXPECT_EQ(installer.treeUpdate, nullptr);
  EXPECT_EQ(harness_.view->buttonTitle, "继续下载");
  EXPECT_EQ(harness_.view->message, "已暂停，下载进度已保留。");
  std::uintmax_t kept = partBytes();
  EXPECT_GE(kept, 300'000u);

  server_.setRateLimit(0);
  std::size_t before = server_.requests().size();
  installer.start();
  runBackground();
  expectInstalled(installer, "2.0\n");
  EXPECT_FALSE(installer.treeFailed);
  // The big object went on from its part file.
  bool resumed = false;
  for (std::size_t i = before; i < server_.requests().size(); ++i)
    resumed = resumed || server_.requests()[i].range.starts_with("bytes=");
  EXPECT_TRUE(resumed);
}

// Below the controller: the tree built for an installed application that someone changed.
class TreeUpdateTest : public DifferentialUpdateTest {};

TEST_F(TreeUpdateTest, AFileChangedInTheInstalledApplicationIsFetchedNotReused) {
  Payload payload = publish(release_->v2());
  std::string executable = "Contents/MacOS/ZoltaNext";
  std::string changed = recordedDigest(release_->v2(), executable);
  ASSERT_EQ(changed, recordedDigest(release_->v1(), executable));  // the same program in both releases
  {
    std::ofstream out(destination() + "/" + executable, std::ios::app);
    out << "patched";
  }
  TreeUpdate update(payload, destination(), cache());
  std::shared_ptr<Staging> staging = update.run([](std::int64_t, std::int64_t) {});
  ASSERT_TRUE(staging);
  EXPECT_NO_THROW(staging->verify(zoltaTeam));
  EXPECT_TRUE(requestedObjects().contains(changed));
  EXPECT_EQ(test::readFileText(staging->bundlePath() + "/" + executable),
            test::readFileText(release_->v2() + "/" + executable));
}

// Something other than a regular file where the installed application's record names a file is not
// reusable: never opened for reading (a FIFO would block the update for good), fetched instead.
TEST_F(TreeUpdateTest, ANonRegularFileAtAReusedPathIsFetchedNotRead) {
  const std::string executable = "Contents/MacOS/ZoltaNext";
  const std::string sha256 = recordedDigest(release_->v2(), executable);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {"socket",
       [](const std::string& path) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         path.copy(address.sun_path, path.size());
         UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       }},
      {"folder", [](const std::string& path) { fs::create_directory(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache());
    fs::remove_all(home_ / "Applications");
    copyBundle(release_->v1(), destination());
    fs::remove(destination() + "/" + executable);
    c.make(destination() + "/" + executable);
    std::size_t before = server_.requests().size();

    Payload payload = publish(release_->v2());
    TreeUpdate update(payload, destination(), cache());
    std::shared_ptr<Staging> staging = update.run([](std::int64_t, std::int64_t) {});
    ASSERT_TRUE(staging);
    EXPECT_NO_THROW(staging->verify(zoltaTeam));
    EXPECT_EQ(test::readFileText(staging->bundlePath() + "/" + executable),
              test::readFileText(release_->v2() + "/" + executable));
    bool fetched = false;
    for (std::size_t i = before; i < server_.requests().size(); ++i)
      fetched = fetched || server_.requests()[i].path == std::string(objectsPrefix) + sha256;
    EXPECT_TRUE(fetched);
  }
}

// A signed index whose links would lead the assembly astray is refused before anything is written, and the
// assembly itself never follows a link: nothing is written outside the staging folder.
TEST_F(TreeUpdateTest, AnIndexWithLinksOutOfPlaceIsRefusedAndNothingIsWrittenOutside) {
  const std::string outside = home_ / "outside";
  auto folder = [] { return ResourceEntry{ResourceEntry::Kind::folder}; };
  auto link = [](std::string target) {
    return ResourceEntry{ResourceEntry::Kind::link, {}, false, std::move(target)};
  };
  struct Case {
    std::string name;
    ResourceMap entries;
  } cases[] = {
      {"Contents, a link to a folder outside by its absolute path", {{"Contents", link(outside)}}},
      {"Contents, a link to a folder outside by a relative path",
       {{"Contents", link("../../../../../outside")}}},
      {"Contents, a link to a folder inside", {{"Contents", link("Other")}, {"Other", folder()}}},
      {"a folder below a link",
       {{"Contents", folder()},
        {"Contents/Resources", folder()},
        {"Contents/current", link("Resources")},
        {"Contents/current/more", folder()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outside);
    fs::create_directories(outside);
    TreeIndex index = signedIndex(c.entries);
    EXPECT_THROW(checkTreeIndex(index, zoltaTeam), std::runtime_error);

    Payload payload = publishIndex(index);
    TreeUpdate update(payload, destination(), cache());
    EXPECT_THROW(update.run([](std::int64_t, std::int64_t) {}), std::exception);
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

// The assembly on its own, given a staging bundle where a link already stands: whatever it is asked to make
// below that link fails, and the folder the link leads to stays empty.
TEST_F(TreeUpdateTest, TheAssemblyNeverWritesThroughALink) {
  const std::string outside = home_ / "outside";
  const std::string bundle = home_ / "staging/ZoltaNext.app";
  const std::string source = home_ / "source";
  test::writeFile(source, "bytes");
  struct Case {
    std::string name;
    std::function<void(int)> write;
  } cases[] = {
      {"a folder",
       [](int at) {
         createFolders(at, {{"Contents/MacOS", ResourceEntry{ResourceEntry::Kind::folder}}});
       }},
      {"a link",
       [](int at) {
         createLinks(at, {{"Contents/current", ResourceEntry{ResourceEntry::Kind::link, {}, false, "x"}}});
       }},
      {"a file",
       [&](int at) { copyVerified(source, at, "Contents/Info.plist", sha256Hex("bytes"), 5, false); }},
      {"the signature", [](int at) { writeSignature(at, "record", "signature"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "staging");
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::create_directories(bundle);
    fs::create_directory_symlink(outside, bundle + "/Contents");
    UniqueFd at = openAssemblyFolder(bundle);
    EXPECT_THROW(c.write(at.get()), Error);
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

TEST_F(TreeUpdateTest, AKilledRunResumesFromTheObjectsInTheCache) {
  Payload payload = publish(release_->v2());
  server_.setRateLimit(500'000);
  // A run in a process of its own, killed once it has a part of the objects on disk.
  std::string note = test::runInChild([&] {
    TreeUpdate update(payload, destination(), cache());
    update.run([](std::int64_t bytes, std::int64_t) {
      if (bytes >= 600'000) ::raise(SIGKILL);
    });
    return std::string("not killed");
  });
  ASSERT_NE(note, "not killed");
  server_.setRateLimit(0);
  std::size_t before = server_.requests().size();

  TreeUpdate update(payload, destination(), cache());
  std::int64_t firstReport = -1;
  std::int64_t wanted = 0;
  std::shared_ptr<Staging> staging = update.run([&](std::int64_t bytes, std::int64_t all) {
    if (firstReport < 0) firstReport = bytes;
    wanted = all;
  });
  ASSERT_TRUE(staging);
  EXPECT_NO_THROW(staging->verify(zoltaTeam));
  // The new run starts from what the killed one left, and the server sends only the rest.
  EXPECT_GE(firstReport, 600'000);
  std::int64_t sent = 0;
  auto requests = server_.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].path.starts_with(objectsPrefix)) sent += requests[i].bytesSent;
  }
  EXPECT_LE(sent, wanted - 600'000);
}

TEST_F(TreeUpdateTest, AnObjectLongerThanItsSizeIsCutThereAndRefused) {
  publish(release_->v2());
  std::string sha256 = recordedDigest(release_->v2(), "Contents/Resources/assets.bin");
  auto bytes = static_cast<std::int64_t>(fs::file_size(files() + "/objects/" + sha256));
  ObjectStore store(TreeUpdate::objectsFolder(cache()));
  store.lock();
  auto quiet = [](std::int64_t, std::int64_t) {};
  EXPECT_THROW(store.fetch({{sha256, bytes - 10, base_ + "/objects/" + sha256}}, quiet,
                           std::chrono::milliseconds(200), TransferTimeouts{}),
               TreeRefused);
  EXPECT_EQ(fs::file_size(store.path(sha256) + ".part"), std::uintmax_t(bytes - 10));
  EXPECT_FALSE(store.has(sha256, bytes - 10));
}

TEST_F(TreeUpdateTest, PublishingTheSameBundleTwiceGivesTheSameBytes) {
  PublishedTree first = publishTree(release_->v2(), home_ / "one/index", home_ / "one/objects");
  PublishedTree second = publishTree(release_->v2(), home_ / "two/index", home_ / "two/objects");
  EXPECT_EQ(first.sha256, second.sha256);
  EXPECT_EQ(first.bytes, second.bytes);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(home_ / "one/objects"))
    names.insert(entry.path().filename());
  EXPECT_EQ(names, contentsOf(release_->v2()));
}

}  // namespace
}  // namespace zolta
