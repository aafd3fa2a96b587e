// The differential update through the controller in the hand-off mode: real releases v1 -> v2 published
// with the vendor's publisher, the real HTTPS server on loopback with its request log, real signatures and
// files. Only the window, the queues and the running-client query are doubles.
#include "integration/DifferentialFixture.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/WorkerPool.h"

namespace zolta {
namespace {

using namespace zolta::test;
namespace fs = std::filesystem;
using test::exists;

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
             files() + "/objects-zstd/" + recordedDigest(release_->v2(), "Contents/Resources/assets.bin");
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
         fs::remove(files() + "/objects-zstd/" + recordedDigest(release_->v2(), "Contents/Info.plist"));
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
    fs::remove_all(files() + "/objects-zstd");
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
    EXPECT_EQ(requests[before].path, std::string(indexPath));
    EXPECT_TRUE(requests.back().path.ends_with("/ZoltaNext.dmg"));
    bool objects = false;
    for (std::size_t i = before; i < requests.size(); ++i)
      objects = objects || requests[i].path.starts_with(objectsPrefix);
    EXPECT_EQ(objects, c.objectsRequested);
  }
}

// Whatever the cache holds is proved by its digest before it is used, however well it fits otherwise. The
// new release is installed, never what the cache offered: a cached copy that does not prove itself is
// fetched again, once, as a copy that fails on the way would be.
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
      {"an older signed index padded to the pinned size",
       [&](const Payload& payload) {
         publishTree(release_->v1(),
                     {home_ / "old.tree", home_ / "old-objects", home_ / "old-patches", {}, 0});
         fs::create_directories(objects);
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
         // Compressed, the new release's "2.0\n" takes as many bytes.
         test::writeFile(
             objects + "/" + recordedDigest(release_->v2(), "Contents/Resources/version.txt") + ".zst",
             zstdCompress("0.9\n"));
       },
       false},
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
    EXPECT_EQ(requests[before].path, std::string(indexPath));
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
  Payload payload = publish(smallRelease());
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

    Payload payload = publish(smallRelease());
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
  auto folder = [] { return ResourceEntry{ResourceEntry::Kind::folder, {}, false, {}}; };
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
         createFolders(at, {{"Contents/MacOS", ResourceEntry{ResourceEntry::Kind::folder, {}, false, {}}}});
       }},
      {"a link",
       [](int at) {
         TreeStamps stamps;
         createLinks(at, {{"Contents/current", ResourceEntry{ResourceEntry::Kind::link, {}, false, "x"}}},
                     stamps);
       }},
      {"a file",
       [&](int at) { copyVerified(source, at, "Contents/Info.plist", sha256Hex("bytes"), 5, false); }},
      {"the signature",
       [](int at) {
         ScannedTree written;
         writeSignature(at, "record", "signature", written);
       }},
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
  auto bytes = static_cast<std::int64_t>(fs::file_size(files() + "/objects-zstd/" + sha256));
  ObjectStore store(TreeUpdate::objectsFolder(cache()));
  store.lock();
  auto quiet = [](std::int64_t, std::int64_t) {};
  EXPECT_THROW(store.fetch({{sha256, bytes - 10, base_ + "/objects-zstd/" + sha256, {}}}, quiet,
                           std::chrono::milliseconds(200), TransferTimeouts{}),
               TreeRefused);
  EXPECT_EQ(fs::file_size(store.path(sha256) + ".part"), std::uintmax_t(bytes - 10));
  EXPECT_FALSE(store.has(sha256, bytes - 10));
}

TEST_F(TreeUpdateTest, PublishingTheSameBundleTwiceGivesTheSameBytes) {
  auto output = [this](const std::string& name) {
    return TreeOutput{home_ / (name + "/index"), home_ / (name + "/objects"), home_ / (name + "/patches"),
                      home_ / (name + "/packs"), release_->payload.bytes};
  };
  PublishedTree first = publishTree(release_->v2(), output("one"), {release_->v1()});
  PublishedTree second = publishTree(release_->v2(), output("two"), {release_->v1()});
  EXPECT_EQ(first.sha256, second.sha256);
  EXPECT_EQ(first.bytes, second.bytes);
  ASSERT_EQ(first.packs.size(), 1u);
  ASSERT_EQ(second.packs.size(), 1u);
  EXPECT_EQ(first.packs.begin()->second.name, second.packs.begin()->second.name);
  EXPECT_EQ(test::readFileText(home_ / ("one/packs/" + first.packs.begin()->second.name)),
            test::readFileText(home_ / ("two/packs/" + second.packs.begin()->second.name)));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(home_ / "one/objects"))
    names.insert(entry.path().filename());
  EXPECT_EQ(names, contentsOf(release_->v2()));
}

// The objects and patches are made side by side, each compressed as alone: a machine of 64 cores publishes
// the same files, byte for byte, as one worker does.
TEST_F(TreePatchTest, OneWorkerAndSixtyFourCoresPublishTheSameBytes) {
  auto publishedAt = [this](unsigned cores) {
    setReportedCores(cores);
    const std::string name = home_ / ("cores-" + std::to_string(cores));
    publishTree(
        v3_,
        {name + "/index", name + "/objects", name + "/patches", name + "/packs", release_->payload.bytes},
        {v2_, v1_});
    setReportedCores(0);
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(name)) {
      if (entry.is_regular_file())
        files[entry.path().lexically_relative(name).string()] = test::readFileText(entry.path());
    }
    return files;
  };
  const auto alone = publishedAt(1);
  EXPECT_TRUE(alone.contains("patches/" + patchName(v1_)));
  EXPECT_TRUE(alone.contains("patches/" + patchName(v2_)));
  EXPECT_EQ(publishedAt(64), alone);
}

// Each installed release takes its own patches: the index's from its signed record, and the data file's
// from its data file; the index itself is not fetched.
TEST_F(TreePatchTest, APatchFromEachEarlierReleaseIsUsed) {
  Payload payload = publish(v3_, {v2_, v1_});
  ASSERT_TRUE(payload.tree->indexPatches);
  for (const std::string& installed : {v1_, v2_}) {
    SCOPED_TRACE(installed);
    install(installed);
    std::size_t before = server_.requests().size();
    Installer& installer = update(payload);
    expectInstalled(installer, "3.0\n");
    EXPECT_FALSE(installer.treeFailed);
    EXPECT_EQ(requested(patchesPrefix, before),
              (std::set<std::string>{patchName(installed), indexPatchName(payload, installed)}));
    EXPECT_FALSE(requested(indexPath, before).contains(""));
    EXPECT_FALSE(requested(objectsPrefix, before).contains(recordedDigest(v3_, data)));
    EXPECT_FALSE(imageRequested());
  }
}

// The index patch is a shortcut only: one that cannot be fetched or does not give the index leaves the index
// to be fetched itself, and so does an installed record the release has no patch from.
TEST_F(TreePatchTest, AnIndexPatchThatCannotBeUsedLeavesTheIndexToBeFetched) {
  Payload payload = publish(v3_, {v2_});
  ASSERT_TRUE(payload.tree->indexPatches);
  const std::string patch = files() + "/patches/" + indexPatchName(payload, v2_);
  const std::string good = test::readFileText(patch);
  const std::pair<const char*, std::function<void()>> faults[] = {
      {"other bytes", [&] { test::writeFile(patch, std::string(good.size(), 'x')); }},
      {"missing", [&] { fs::remove(patch); }},
      // Another build of the vendor's, whose record the release has no patch from.
      {"from another record",
       [&] {
         test::writeFile(destination() + "/Contents/Resources/version.txt", "2.1\n");
         test::signWithTool(destination());
       }},
  };
  for (const auto& [label, fault] : faults) {
    SCOPED_TRACE(label);
    test::writeFile(patch, good);
    install(v2_);
    fault();
    std::size_t before = server_.requests().size();
    Installer& installer = update(payload);
    expectInstalled(installer, "3.0\n");
    EXPECT_FALSE(installer.treeFailed);
    EXPECT_TRUE(requested(indexPath, before).contains(""));
    EXPECT_FALSE(imageRequested());
  }
}

// A patch is a shortcut only: whatever is wrong with it or its base, the object is fetched instead, and the
// image only when the object fails too.
TEST_F(TreePatchTest, APatchThatCannotBeUsedFallsBackToTheObjectThenTheImage) {
  const std::string target = recordedDigest(v3_, data);
  auto replacePatch = [this](const std::function<std::string(const std::string&)>& change) {
    std::string file = files() + "/patches/" + patchName(v2_);
    std::string bytes = change(test::readFileText(file));
    fs::remove(file);
    test::writeFile(file, bytes);
  };
  auto flipByte = [](std::string bytes) {
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    return bytes;
  };
  struct Case {
    std::string name;
    std::function<void()> sabotage;
    bool patch, object, image;
  } cases[] = {
      {"damaged patch", [&] { replacePatch(flipByte); }, true, true, false},
      {"patch asking for a window beyond the bound",
       [&] {
         replacePatch([](const std::string& patch) {
           // A frame of the patch's size: a 2 GiB window, the content's size, one raw block.
           std::size_t block = patch.size() - 13;
           std::string frame("\x28\xb5\x2f\xfd\x80\xa8", 6);
           for (std::uint32_t size = 1'000'000, i = 0; i < 4; ++i)
             frame += static_cast<char>(size >> (8 * i));
           std::uint32_t header = static_cast<std::uint32_t>(block << 3) | 1;
           for (int i = 0; i < 3; ++i) frame += static_cast<char>(header >> (8 * i));
           return frame + std::string(block, '\0');
         });
       },
       true, true, false},
      {"damaged patch and damaged object",
       [&] {
         replacePatch(flipByte);
         std::string object = files() + "/objects-zstd/" + target;
         std::string bytes = flipByte(test::readFileText(object));
         fs::remove(object);
         test::writeFile(object, bytes);
       },
       true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(files() + "/objects-zstd");
    fs::remove_all(files() + "/patches");
    Payload payload = publish(v3_, {v2_});
    install(v2_);
    c.sabotage();
    std::size_t before = server_.requests().size();
    Installer& installer = update(payload);
    expectInstalled(installer, c.image ? "2.0\n" : "3.0\n");
    EXPECT_EQ(installer.treeFailed, c.image);
    EXPECT_EQ(requested(patchesPrefix, before).contains(patchName(v2_)), c.patch);
    EXPECT_EQ(requested(objectsPrefix, before).contains(target), c.object);
    EXPECT_EQ(imageRequested(before), c.image);
  }
}

// A file larger than a run of output and than an object's window is published as an object and a patch
// made a run at a time (each proved as it is published), and an update takes the patch to its bytes.
TEST_F(TreePatchTest, AFileBeyondTheWindowIsPublishedAndPatched) {
  const std::string block = incompressible(2 * 1024 * 1024);
  std::string bytes;
  for (std::size_t copy = 0; bytes.size() <= zstdObjectWindow; ++copy) {
    bytes += block;
    bytes[bytes.size() - 1 - copy] = static_cast<char>(copy);  // each copy a little different
  }
  const std::string before = version("large1", "4.0", bytes);
  bytes.replace(zstdObjectWindow + 1000, 100, std::string(100, 'c'));
  const std::string after = version("large2", "5.0", bytes);
  Payload payload = publish(after, {before});
  install(before);
  std::size_t requestsBefore = server_.requests().size();
  Installer& installer = update(payload);
  expectInstalled(installer, "5.0\n");
  EXPECT_FALSE(installer.treeFailed);
  EXPECT_TRUE(requested(patchesPrefix, requestsBefore)
                  .contains(recordedDigest(before, data) + "-" + recordedDigest(after, data)));
  EXPECT_TRUE(test::readFileText(destination() + "/" + data) == bytes);
}

// An installed file that no longer holds the base its record names is no base for a patch: the patch, fetched
// on the record's word while the bases are hashed, is not applied, and the object is fetched and written
// instead. (Below the controller, which would refuse the altered installed application.)
TEST_F(TreePatchTest, AnAlteredBaseIsNotPatchedButFetched) {
  Payload payload = publish(v3_, {v2_});
  install(v2_);
  alterInstalledData();
  TreeUpdate update(payload, destination(), cache());
  std::shared_ptr<Staging> staging = update.run([](std::int64_t, std::int64_t) {});
  ASSERT_TRUE(staging);
  EXPECT_NO_THROW(staging->verify(zoltaTeam));
  EXPECT_TRUE(requested(objectsPrefix).contains(recordedDigest(v3_, data)));
}

// The record that the assembly keeps for the signature check is what a scan of the staged tree finds,
// digests and stamps included: files copied from the installed application, written from a patch and from
// objects, links, folders and the signature files. Its start lies after every change, so the check proves the
// tree by the stamps instead of reading it again.
TEST_F(TreePatchTest, TheAssemblysRecordIsWhatAScanOfTheStagedTreeFinds) {
  Payload payload = publish(v3_, {v2_});
  install(v2_);
  test::writeFile(destination() + "/Contents/Resources/version.txt", "altered\n");  // its object is fetched
  TreeUpdate update(payload, destination(), cache());
  std::shared_ptr<Staging> staging = update.run([](std::int64_t, std::int64_t) {});
  ASSERT_TRUE(staging);
  EXPECT_EQ(requested(patchesPrefix), (std::set<std::string>{patchName(v2_), indexPatchName(payload, v2_)}));
  EXPECT_TRUE(requested(objectsPrefix).contains(recordedDigest(v3_, "Contents/Resources/version.txt")));
  ASSERT_TRUE(staging->written());
  const CheckedTree& written = *staging->written();
  const std::string bundle = staging->bundlePath();
  EXPECT_EQ(written.entries, scanBundleTree(bundle).entries);
  EXPECT_EQ(written.stamps, stampBundleTree(bundle));
  ASSERT_TRUE(written.started);
  for (const auto& [path, stamp] : written.stamps)
    EXPECT_LE(stamp.changedNs, written.started->changedNs) << path;
  EXPECT_NO_THROW(staging->verify(zoltaTeam));
}

// A large file's digest is taken beside its decompression: whatever the frame holds, the file is kept only
// when the bytes written are the content named.
TEST_F(TreeUpdateTest, ALargeUnpackedFileIsKeptOnlyWhenItsBytesAreTheContent) {
  std::string content;
  for (int i = 0; content.size() < 6'000'000; ++i) content += "line " + std::to_string(i % 9973) + "\n";
  const std::string frame = zstdCompress(content);
  struct Case {
    std::string name;
    std::string compressed;
    std::string sha256;
    bool kept;
  } cases[] = {
      {"the content", frame, sha256Hex(content), true},
      {"another digest", frame, sha256Hex("other"), false},
      {"a frame cut short", frame.substr(0, frame.size() / 2), sha256Hex(content), false},
  };
  const std::string bundle = home_ / "staging/ZoltaNext.app";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "staging");
    fs::create_directories(bundle);
    test::writeFile(home_ / "object", c.compressed);
    UniqueFd at = openAssemblyFolder(bundle);
    std::optional<ObjectStamp> stamp = unpackVerified(home_ / "object", at.get(), "large", c.sha256,
                                                      static_cast<std::int64_t>(content.size()), false);
    EXPECT_EQ(stamp.has_value(), c.kept);
    EXPECT_EQ(exists(bundle + "/large"), c.kept);
    if (c.kept) {
      EXPECT_TRUE(test::readFileText(bundle + "/large") == content);
    }
  }
}

// When nearly every byte changed, the plan is no cheaper than the image: the image is fetched, and nothing
// else after the index.
TEST_F(TreePatchTest, APlanNotClearlySmallerThanTheImageTakesTheImage) {
  std::string changed = home_ / "changed/ZoltaNext.app";
  copyBundle(release_->v1(), changed);
  test::writeFile(changed + "/Contents/Resources/assets.bin", incompressible(2'000'000));
  {
    std::ofstream out(changed + "/Contents/MacOS/ZoltaNext", std::ios::app);
    out << "changed";
  }
  test::signWithTool(changed);
  Payload payload = publish(changed);
  std::size_t before = server_.requests().size();
  Installer& installer = update(payload);
  expectInstalled(installer, "2.0\n");
  EXPECT_TRUE(installer.treeFailed);
  EXPECT_TRUE(requested(objectsPrefix, before).empty());
  EXPECT_TRUE(imageRequested(before));
}

}  // namespace
}  // namespace zolta
