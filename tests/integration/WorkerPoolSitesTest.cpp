#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "install/ImageExtraction.h"
#include "install/SignatureCheck.h"
#include "install/TreeAssembly.h"
#include "install/ZipUnpack.h"
#include "payload/Digest.h"
#include "platform/BundleTree.h"
#include "platform/StampCheck.h"
#include "platform/UniqueFd.h"
#include "platform/WorkerPool.h"
#include "platform/Zstd.h"
#include "support/BundleFixture.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"

// Every place that spreads work over threads, run as users' machines run it: with many cores and few open
// files allowed, and with no thread to spare. Each runs in a child process, which takes the limits with it.

namespace zolta {
namespace {

namespace fs = std::filesystem;

// A bundle of `folders` folders holding one file each of 1 KB, and the same tree as a squashfs image (made
// by mksquashfs, as the vendor's release does) and as a zip archive; with `large`, a file of 5 MiB beside
// it and its zstd frame, and a signed bundle. The folder is open to the unprivileged user.
class Trees {
 public:
  Trees(int folders, bool large) {
    fs::permissions(dir_.path(), fs::perms::all);
    for (int i = 0; i < folders; ++i) {
      const std::string path = "Contents/Resources/f" + std::to_string(i) + "/file";
      std::string content(1024, static_cast<char>('a' + i % 26));
      content.replace(0, std::to_string(i).size(), std::to_string(i));
      fs::create_directories(fs::path(bundle() + "/" + path).parent_path());
      test::writeFile(bundle() + "/" + path, content);
      digests_[path] = sha256Hex(content);
    }
    auto made = test::runProgram("/usr/bin/mksquashfs",
                                 {bundle(), image(), "-noappend", "-quiet", "-no-progress", "-comp", "zstd"});
    if (made.status != 0) throw std::runtime_error("mksquashfs: " + made.err);
    test::writeZip(zip(), test::membersOfTree(bundle(), "X.app/"));
    earlier_ = stampBundleTree(bundle());
    if (!large) return;
    std::string content(5 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 11);
    test::writeFile(largeFile(), content);
    test::writeFile(largeFrame(), zstdCompress(content));
    largeDigest_ = sha256Hex(content);
    signedBundle_ = test::makeSignedBundle(dir_.path());
  }

  std::string bundle() const { return dir_ / "X.app"; }
  std::string image() const { return dir_ / "X.squashfs"; }
  std::string zip() const { return dir_ / "X.zip"; }
  std::string largeFile() const { return dir_ / "large"; }
  std::string largeFrame() const { return dir_ / "large.zst"; }
  const std::string& largeDigest() const { return largeDigest_; }
  const std::string& signedBundle() const { return signedBundle_; }
  const TreeStamps& earlier() const { return earlier_; }

  // A new empty folder for a site to write into (from the child: each run gets its own).
  std::string freshFolder() const {
    static int made = 0;
    const std::string path = dir_ / ("out-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    fs::create_directory(path);
    return path;
  }

  // How many of the record's files hold the content written at their path (the record's paths relative to
  // the bundle or, with `prefix`, below it).
  std::string filesRight(const ScannedTree& record, const std::string& prefix = {}) const {
    std::size_t right = 0;
    for (const auto& [path, sha256] : digests_) {
      const auto entry = record.entries.find(prefix + path);
      if (entry != record.entries.end() && entry->second.sha256 == sha256) ++right;
    }
    return std::to_string(right) + " of " + std::to_string(digests_.size()) + " files";
  }

  // The copies that assemble the same tree in a new bundle folder, and its folders.
  std::vector<VerifiedCopy> copies() const {
    std::vector<VerifiedCopy> copies;
    for (const auto& [path, sha256] : digests_)
      copies.push_back({bundle() + "/" + path, path, sha256, 1024, false});
    return copies;
  }
  ResourceMap folders() const {
    ResourceMap folders;
    for (const auto& [path, sha256] : digests_) {
      for (fs::path up = fs::path(path).parent_path(); !up.empty(); up = up.parent_path())
        folders[up.string()] = ResourceEntry{ResourceEntry::Kind::folder, {}, false, {}};
    }
    return folders;
  }
  // What filesRight gives when every file is right.
  std::string allFiles() const {
    return std::to_string(digests_.size()) + " of " + std::to_string(digests_.size()) + " files";
  }

 private:
  test::TempDir dir_;
  std::map<std::string, std::string> digests_;
  TreeStamps earlier_;
  std::string largeDigest_;
  std::string signedBundle_;
};

// One place that spreads its work: what it does with the trees, and what it gives when that went right.
struct Site {
  std::string name;
  std::function<std::string(const Trees&)> run;
};

std::ostream& operator<<(std::ostream& out, const Site& site) {
  return out << site.name;
}

// The five pools, each of which holds descriptors, buffers and threads while it works.
const std::vector<Site> pools{
    {"ImageExtraction",
     [](const Trees& t) { return t.filesRight(extractImage(t.image(), t.freshFolder())); }},
    {"HashingPool", [](const Trees& t) { return t.filesRight(scanBundleTree(t.bundle())); }},
    {"StampWalk",
     [](const Trees& t) -> std::string {
       return treeKeepsStamps(t.bundle(), t.earlier()) ? "same" : "differs";
     }},
    {"ZipUnpacking",
     [](const Trees& t) { return t.filesRight(unpackZipPayload(t.zip(), t.freshFolder()), "X.app/"); }},
    {"TreeAssembly",
     [](const Trees& t) {
       const UniqueFd bundle = openAssemblyFolder(t.freshFolder());
       createFolders(bundle.get(), t.folders());
       const std::vector<VerifiedCopy> copies = t.copies();
       const auto stamps = copyAllVerified(bundle.get(), copies);
       const auto copied =
           std::count_if(stamps.begin(), stamps.end(), [](const auto& s) { return s.has_value(); });
       return std::to_string(copied) + " of " + std::to_string(copies.size()) + " files";
     }},
};

// What each site gives when it works as it should.
std::string expectedOf(const Site& site, const Trees& trees) {
  if (site.name == "StampWalk") return "same";
  if (site.name == "Digest" || site.name == "FollowingHash") return trees.largeDigest();
  if (site.name == "SignatureCheck") return "verified";
  return trees.allFiles();
}

// The peaks of this process's threads and open descriptors while `body` runs, sampled from /proc.
struct Peaks {
  int threads = 0;
  int descriptors = 0;
};

std::string measured(const std::function<std::string()>& body, Peaks& peaks) {
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    while (!done) {
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) peaks.threads = std::max(peaks.threads, std::stoi(line.substr(8)));
      }
      if (DIR* fds = ::opendir("/proc/self/fd")) {
        int count = 0;
        while (::readdir(fds) != nullptr) ++count;
        ::closedir(fds);
        peaks.descriptors = std::max(peaks.descriptors, count - 3);  // ".", ".." and the listing's own
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::string result = body();
  done = true;
  sampler.join();
  return result;
}

// A table of sites over trees made once for all of its rows.
template <int folders, bool large>
class SitesWithTrees : public testing::TestWithParam<Site> {
 protected:
  static void SetUpTestSuite() { trees_ = new Trees(folders, large); }
  static void TearDownTestSuite() {
    delete trees_;
    trees_ = nullptr;
  }
  static inline Trees* trees_ = nullptr;
};

using WideTree = SitesWithTrees<3000, false>;

// A workstation with 64 cores, and the soft limit of 256 open files that some systems set by default.
// What each pool holds (descriptors, threads, buffers) is bounded by constants, not by the cores: a tree of
// 3,000 folders holding one file each is written, hashed or walked within the limit, by at most
// WorkerPool::maximumWorkers threads beside the calling one.
TEST_P(WideTree, AtSixtyFourCoresStaysWithinTwoHundredFiftySixOpenFiles) {
  const Site& site = GetParam();
  const Trees& trees = *trees_;
  const std::string outcome = test::runInChild([&]() -> std::string {
    setReportedCores(64);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "no limit set";
    Peaks peaks;
    std::string result = measured(
        [&]() -> std::string {
          try {
            return site.run(trees);
          } catch (const std::exception& e) {
            return std::string("exception: ") + e.what();
          } catch (...) {
            return "exception";
          }
        },
        peaks);
    return result + "\n" + std::to_string(peaks.threads) + " " + std::to_string(peaks.descriptors);
  });
  const auto newline = outcome.find('\n');
  ASSERT_NE(newline, std::string::npos) << outcome;
  EXPECT_EQ(outcome.substr(0, newline), expectedOf(site, trees));
  int threads = 0, descriptors = 0;
  std::sscanf(outcome.c_str() + newline + 1, "%d %d", &threads, &descriptors);
  // The calling thread, the sampler and the pool's workers; the descriptors, sampled, leave room to spare.
  EXPECT_LE(threads, 2 + static_cast<int>(WorkerPool::maximumWorkers));
  EXPECT_LE(descriptors, 128);
  std::printf("%s at 64 reported cores: at most %d threads and %d open descriptors seen\n", site.name.c_str(),
              threads, descriptors);
}

INSTANTIATE_TEST_SUITE_P(Pools, WideTree, testing::ValuesIn(pools),
                         [](const auto& instance) { return instance.param.name; });

using NoThreadToSpare = SitesWithTrees<20, true>;

// An ordinary user at the limit of its processes and threads (which root never meets) gets no
// thread beside its own. Every place that would use one does its work on the calling thread instead, with
// the same result; none fails, none reports a tool failure, none ends the process.
TEST_P(NoThreadToSpare, TheWorkIsDoneOnTheCallingThread) {
  const Site& site = GetParam();
  const Trees& trees = *trees_;
  const std::string outcome = test::runAsUnprivileged([&]() -> std::string {
    const struct rlimit none { 0, 0 };
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "no limit set";
    // The limit holds: not even one thread starts.
    try {
      std::thread([] {}).join();
      return "a thread started";
    } catch (const std::system_error&) {
    }
    return site.run(trees);
  });
  EXPECT_EQ(outcome, expectedOf(site, trees));
}

std::vector<Site> everySite() {
  std::vector<Site> sites = pools;
  sites.push_back({"Digest", [](const Trees& t) { return digest(t.largeFile()); }});
  sites.push_back({"FollowingHash", [](const Trees& t) -> std::string {
                     // A file this large is hashed beside its decompression.
                     const std::string destination = t.freshFolder() + "/large";
                     return unpackVerified(t.largeFrame(), destination, t.largeDigest(), 5 * 1024 * 1024,
                                           false)
                                ? digest(destination)
                                : "not written";
                   }});
  sites.push_back({"SignatureCheck", [](const Trees& t) -> std::string {
                     verifyApplication(t.signedBundle());
                     return "verified";
                   }});
  return sites;
}

INSTANTIATE_TEST_SUITE_P(EverySite, NoThreadToSpare, testing::ValuesIn(everySite()),
                         [](const auto& instance) { return instance.param.name; });

}  // namespace
}  // namespace zolta
