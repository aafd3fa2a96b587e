// A pack applied while its file grows: each part decompressed as its bytes arrive, and kept only once all of
// them are proved by the table's digest; what never arrives, or arrives other, is left.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "install/PackFollower.h"
#include "install/PackParts.h"
#include "payload/Digest.h"
#include "platform/WorkerPool.h"
#include "platform/Zstd.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

// A pack of objects whose contents are "content 0", "content 1", ...: its bytes and its manifest entry.
struct BuiltPack {
  std::string bytes;
  TreePack pack;
  TreePackTable table;
  std::map<std::string, std::string> contents;  // by digest
};

BuiltPack buildPack(int parts) {
  BuiltPack built;
  std::vector<std::string> frames;
  for (int i = 0; i < parts; ++i) {
    const std::string content = "content " + std::to_string(i) + std::string(1000 * (parts - i), 'x');
    frames.push_back(zstdCompress(content));
    built.contents.emplace(sha256Hex(content), content);
    built.table.parts.push_back({sha256Hex(content), std::nullopt,
                                 static_cast<std::int64_t>(frames.back().size()), sha256Hex(frames.back()),
                                 0});
  }
  const std::string table = encodeTreePackTable(built.table);
  built.table = decodeTreePackTable(table);
  built.bytes = table;
  for (const std::string& frame : frames) built.bytes += frame;
  built.pack = {"https://localhost/p", static_cast<std::int64_t>(built.bytes.size()), sha256Hex(table),
                static_cast<std::int64_t>(table.size())};
  return built;
}

// Follows the pack as `arrive` writes it to its file, applying each part by decompressing it; the contents
// applied.
std::set<std::string> follow(
    const BuiltPack& built, const std::string& file, const std::function<void(std::ofstream&)>& arrive,
    bool complete, const PackFollower::Wanted& wanted = [](const TreePackPart&) { return true; },
    const std::function<void()>& decompressing = [] {}) {
  std::mutex mutex;
  std::set<std::string> applied;
  PackFollower follower(file, built.pack, wanted, [&](const TreePackPart& part, const auto& input) {
    std::string content(built.contents.at(part.content).size(), '\0');
    try {
      zstdDecompress(input(), content, {}, [&](std::string_view) { decompressing(); });
    } catch (const ZstdRefused&) {
      return;  // left, as the installer leaves it
    }
    std::lock_guard<std::mutex> guard(mutex);
    if (content == built.contents.at(part.content)) applied.insert(part.content);
  });
  {
    std::ofstream out(file, std::ios::binary);
    arrive(out);
  }
  complete ? follower.fetchEnded() : follower.abandon();
  follower.result();
  return applied;
}

TEST(PackFollower, AppliesWhatArrivedWholeAndProved) {
  test::TempDir dir;
  const BuiltPack built = buildPack(4);
  std::set<std::string> all;
  for (const auto& [sha256, content] : built.contents) all.insert(sha256);
  const TreePackPart& second = built.table.parts[1];
  struct Case {
    const char* name;
    std::function<void(std::ofstream&)> arrive;
    bool complete;
    std::set<std::string> applied;
  } cases[] = {
      {"in pieces",
       [&](std::ofstream& out) {
         for (std::size_t at = 0; at < built.bytes.size(); at += 700) {
           out << built.bytes.substr(at, 700) << std::flush;
         }
       },
       true, all},
      {"cut inside the second part",
       [&](std::ofstream& out) { out << built.bytes.substr(0, static_cast<std::size_t>(second.offset + 3)); },
       true,
       {built.table.parts[0].content}},
      {"a part with other bytes",
       [&](std::ofstream& out) {
         std::string bytes = built.bytes;
         bytes[static_cast<std::size_t>(second.offset + 1)] ^= 1;
         out << bytes;
       },
       true,
       [&] {
         std::set<std::string> rest = all;
         rest.erase(second.content);
         return rest;
       }()},
      {"a table with other bytes",
       [&](std::ofstream& out) {
         std::string bytes = built.bytes;
         bytes[3] ^= 1;
         out << bytes;
       },
       true,
       {}},
      // The download failed with a few bytes on disk: the following ends at once.
      {"abandoned", [&](std::ofstream& out) { out << built.bytes.substr(0, 5); }, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / c.name;
    EXPECT_EQ(follow(built, file, c.arrive, c.complete), c.applied);
  }
  // Only the wanted parts are applied, whatever the number of threads.
  for (unsigned cores : {1u, 64u}) {
    setReportedCores(cores);
    EXPECT_EQ(
        follow(
            built, dir / ("wanted" + std::to_string(cores)), [&](std::ofstream& out) { out << built.bytes; },
            true, [&](const TreePackPart& part) { return part.content == second.content; }),
        std::set<std::string>{second.content});
  }
}

// A large part is decompressed while it arrives, not once it is all there: its first output comes before
// its last bytes are written.
TEST(PackFollower, ALargePartIsDecompressedWhileItArrives) {
  test::TempDir dir;
  BuiltPack built;
  const std::string content = test::randomBytes(2 * 1024 * 1024, 7);
  const std::string frame = zstdCompress(content);
  built.contents.emplace(sha256Hex(content), content);
  built.table.parts.push_back(
      {sha256Hex(content), std::nullopt, static_cast<std::int64_t>(frame.size()), sha256Hex(frame), 0});
  const std::string table = encodeTreePackTable(built.table);
  built.table = decodeTreePackTable(table);
  built.bytes = table + frame;
  built.pack = {"https://localhost/p", static_cast<std::int64_t>(built.bytes.size()), sha256Hex(table),
                static_cast<std::int64_t>(table.size())};

  std::mutex mutex;
  std::condition_variable started;
  bool decompressing = false;
  bool beforeTheEnd = false;
  const std::set<std::string> applied = follow(
      built, dir / "pack",
      [&](std::ofstream& out) {
        const std::size_t half = table.size() + frame.size() / 2;
        out << built.bytes.substr(0, half) << std::flush;
        std::unique_lock<std::mutex> lock(mutex);
        // Bounded only so that a follower that waits for the whole part fails the test instead of hanging it.
        beforeTheEnd = started.wait_for(lock, std::chrono::seconds(60), [&] { return decompressing; });
        out << built.bytes.substr(half);
      },
      true, [](const TreePackPart&) { return true; },
      [&] {
        std::lock_guard<std::mutex> guard(mutex);
        decompressing = true;
        started.notify_all();
      });
  EXPECT_TRUE(beforeTheEnd);
  EXPECT_EQ(applied, std::set<std::string>{sha256Hex(content)});
}

// With no thread to spare, the pack is followed and applied on the calling thread once the download ended.
TEST(PackFollower, WithNoThreadToSpareThePackIsAppliedAllTheSame) {
  test::TempDir dir;
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::all);  // the unprivileged child writes here
  const BuiltPack built = buildPack(3);
  const std::string outcome = test::runAsUnprivileged([&]() -> std::string {
    const struct rlimit none { 0, 0 };
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "no limit set";
    return std::to_string(follow(
                              built, dir / "pack", [&](std::ofstream& out) { out << built.bytes; }, true)
                              .size());
  });
  EXPECT_EQ(outcome, "3");
}

}  // namespace
}  // namespace zolta
