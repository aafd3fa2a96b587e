#pragma once

// Fixtures of the differential update through the controller in the hand-off mode: real releases v1 -> v2
// published with the vendor's publisher, the real HTTPS server on loopback with its request log, real
// signatures and files. Only the window, the queues and the running-client query are doubles.
#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_frameHeaderSize, to pad a frame
#endif
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <zstd.h>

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
#include "platform/Zstd.h"
#include "release/TreeStore.h"
#include "support/BundleFixture.h"
#include "support/InstallerDoubles.h"
#include "support/Release.h"
#include "support/TestSupport.h"
#include "test-server/TestServer.h"

namespace zolta::test {

namespace fs = std::filesystem;

constexpr std::string_view objectsPrefix = "/downloads/files/objects-zstd/";
constexpr std::string_view patchesPrefix = "/downloads/files/patches/";
constexpr std::string_view indexPath = "/downloads/files/ZoltaNext.tree2";

// The file contents of a signed bundle, by digest, as its record names them.
inline std::set<std::string> contentsOf(const std::string& bundle) {
  std::set<std::string> found;
  CodeResources record =
      parseCodeResources(test::readFileText(bundle + "/" + std::string(codeResourcesFile)));
  for (const auto& [path, entry] : record.entries) {
    if (entry.kind == ResourceEntry::Kind::file) found.insert(entry.sha256);
  }
  return found;
}

inline std::string recordedDigest(const std::string& bundle, const std::string& path) {
  CodeResources record =
      parseCodeResources(test::readFileText(bundle + "/" + std::string(codeResourcesFile)));
  return record.entries.at(path).sha256;
}

inline void copyBundle(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// An index of the client's identifier for `entries`, signed with the team's key, as only the vendor can.
inline TreeIndex signedIndex(const ResourceMap& entries) {
  std::string resources = serializeCodeResources({std::string(zoltaIdentifier), entries});
  std::string signature =
      signDetached(resources, readFile(test::testPki("leaf-chain.pem")), readFile(test::testPki("leaf.key")));
  return {resources, signature,
          std::vector<TreeContent>(contentOrder(entries).size(), TreeContent{1, 1, {}})};
}

// `index` (one zstd frame) made exactly `bytes` long, its signed contents unchanged: compressed again at the
// level, and with or without the checksum, that leaves a multiple of three bytes to fill, then filled with
// empty raw blocks after the frame's header (three zero bytes each).
inline std::string padIndex(const std::string& index, std::int64_t bytes) {
  std::string text(ZSTD_getFrameContentSize(index.data(), index.size()), '\0');
  if (ZSTD_isError(ZSTD_decompress(text.data(), text.size(), index.data(), index.size())))
    throw std::logic_error("not an index");
  for (int level = 1; level <= 19; ++level) {
    for (int checksum : {0, 1}) {
      ZSTD_CCtx* context = ZSTD_createCCtx();
      ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
      ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum);
      std::string frame(ZSTD_compressBound(text.size()), '\0');
      frame.resize(ZSTD_compress2(context, frame.data(), frame.size(), text.data(), text.size()));
      ZSTD_freeCCtx(context);
      auto missing = bytes - static_cast<std::int64_t>(frame.size());
      if (missing < 0 || missing % 3 != 0) continue;
      frame.insert(ZSTD_frameHeaderSize(frame.data(), frame.size()), std::string(missing, '\0'));
      return frame;
    }
  }
  throw std::logic_error("the index cannot be padded to that size");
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
  Payload publish(const std::string& bundle, const std::vector<std::string>& earlier = {}) {
    PublishedTree published = publishTree(
        bundle, {files() + "/ZoltaNext.tree2", files() + "/objects-zstd", files() + "/patches", {}, 0},
        earlier);
    return manifestFor(published);
  }

  // Publishes `bundle` as publish() does, with a pack for each of the `earlier` releases, as the vendor's
  // release command makes them; the manifest names them.
  Payload publishWithPacks(const std::string& bundle, const std::vector<std::string>& earlier) {
    PublishedTree published = publishTree(bundle,
                                          {files() + "/ZoltaNext.tree2", files() + "/objects-zstd",
                                           files() + "/patches", files() + "/packs", release_->payload.bytes},
                                          earlier);
    Payload payload = manifestFor(published);
    for (const auto& [record, pack] : published.packs) {
      payload.tree->packs.emplace(
          record, TreePack{base_ + "/packs/" + pack.name, pack.bytes, pack.tableSha256, pack.tableBytes});
    }
    return payload;
  }

  // A new release that differs from v1 in its version file alone, so that what an update fetches is what
  // the installed application no longer holds (v2's large new resource would make the image the cheaper).
  std::string smallRelease() {
    std::string app = home_ / "small/ZoltaNext.app";
    if (!exists(app)) {
      copyBundle(release_->v1(), app);
      test::writeFile(app + "/Contents/Resources/version.txt", "2.0\n");
      test::signWithTool(app);
    }
    return app;
  }

  // The manifest naming the tree published on the server, and the v2 image.
  Payload manifestFor(const PublishedTree& published) const {
    Payload payload = test::rebasePayload(release_->payload, base_);
    payload.tree = TreeSource{base_ + "/ZoltaNext.tree2",
                              published.sha256,
                              published.bytes,
                              base_ + "/objects-zstd/",
                              base_ + "/patches/",
                              published.indexPatches,
                              {}};
    return payload;
  }

  // Publishes `index` as the new release's tree, objects and all contents aside.
  Payload publishIndex(const TreeIndex& index) {
    std::string text = encodeTreeIndex(index);
    test::writeFile(files() + "/ZoltaNext.tree2", text);
    return manifestFor({sha256Hex(text), static_cast<std::int64_t>(text.size()), std::nullopt, {}});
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

  void runBackground() { harness_.runBackground(); }

  Installer& update(const Payload& payload) {
    Installer& installer = launch(payload);
    installer.authorizeHandoff();
    runBackground();
    return installer;
  }

  // The names requested below `prefix` from the `from`th request on.
  std::set<std::string> requested(std::string_view prefix, std::size_t from = 0) const {
    std::set<std::string> found;
    auto requests = server_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].path.starts_with(prefix)) found.insert(requests[i].path.substr(prefix.size()));
    }
    return found;
  }
  std::set<std::string> requestedObjects() const { return requested(objectsPrefix); }
  bool imageRequested(std::size_t from = 0) const {
    auto requests = server_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].path.ends_with("/ZoltaNext.dmg")) return true;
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

// Releases v1 -> v2 -> v3 of a bundle whose large file changes a little each time, v3 published with patches
// from both earlier releases.
class TreePatchTest : public DifferentialUpdateTest {
 protected:
  static constexpr const char* data = "Contents/Resources/data.bin";

  void SetUp() override {
    DifferentialUpdateTest::SetUp();
    std::string bytes = incompressible(1'000'000);
    v1_ = version("v1", "1.0", bytes);
    bytes.replace(1000, 100, std::string(100, 'a'));
    v2_ = version("v2", "2.0", bytes);
    bytes.replace(500'000, 100, std::string(100, 'b'));
    v3_ = version("v3", "3.0", bytes);
  }

  static std::string incompressible(std::size_t size) { return test::randomBytes(size); }

  // A signed release: the sample client's v1 with this version and data file.
  std::string version(const std::string& name, const std::string& number, const std::string& bytes) {
    std::string app = home_ / (name + "/ZoltaNext.app");
    copyBundle(release_->v1(), app);
    test::writeFile(app + "/Contents/Resources/version.txt", number + "\n");
    test::writeFile(app + "/" + data, bytes);
    test::signWithTool(app);
    return app;
  }

  // Changes one byte of the installed data file, so that it no longer holds the base its record names.
  void alterInstalledData() {
    const std::string file = destination() + "/" + data;
    std::string bytes = test::readFileText(file);
    bytes[5] = static_cast<char>(bytes[5] ^ 1);
    test::writeFile(file, bytes);
  }

  void install(const std::string& app) {
    fs::remove_all(cache());
    fs::remove_all(home_ / "Applications");
    copyBundle(app, destination());
    harness_.view->messages.clear();
    workspace_.opened.clear();
  }

  std::string patchName(const std::string& from) const {
    return recordedDigest(from, data) + "-" + recordedDigest(v3_, data);
  }

  // The patch that gives v3's index from the signed record of the release `from`.
  static std::string indexPatchName(const Payload& payload, const std::string& from) {
    return sha256Hex(test::readFileText(from + "/" + std::string(codeResourcesFile))) + "-" +
           payload.tree->indexPatches->sha256;
  }

  std::string v1_, v2_, v3_;
};

}  // namespace zolta::test
