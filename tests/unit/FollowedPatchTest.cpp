// A patch applied while its fetch is still writing it: real zstd patches, real part files that grow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "install/FollowedPatch.h"
#include "install/TreeAssembly.h"
#include "payload/Digest.h"
#include "platform/UniqueFd.h"
#include "platform/Zstd.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string content(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>("abcdefgh"[(state >> 16) & 7]);
  }
  return bytes;
}

void append(const std::string& path, std::string_view bytes) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// How the fetch goes while the patch is followed; the written file must be the content exactly when the
// whole patch arrived, and nothing must be left otherwise.
struct Fetch {
  const char* name;
  std::function<void(const std::string& part, const std::string& complete, std::string_view patch)> run;
  bool written;
};

TEST(FollowedPatch, WritesTheContentOnlyFromTheWholePatch) {
  const std::string base = content(3'000'000, 1);
  std::string target = base;
  for (std::size_t i = 0; i < target.size(); i += 997) target[i] ^= 0x20;
  const std::string patch = *zstdCompressAgainst(target, base);
  ASSERT_GT(patch.size(), 2000u);
  const std::string other = *zstdCompressAgainst(content(3'000'000, 2), base);
  auto pieces = [](const std::string& part, std::string_view bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t from = bytes.size() * i / count, to = bytes.size() * (i + 1) / count;
      append(part, bytes.substr(from, to - from));
    }
  };
  const Fetch fetches[] = {
      {"arrives in pieces, then gets its name",
       [&](const std::string& part, const std::string& complete, std::string_view bytes) {
         pieces(part, bytes, 16);
         fs::rename(part, complete);
       },
       true},
      {"was complete in the store", [](const std::string&, const std::string&, std::string_view) {}, true},
      {"ends half-way",
       [&](const std::string& part, const std::string&, std::string_view bytes) {
         pieces(part, bytes.substr(0, bytes.size() / 2), 4);
       },
       false},
      {"brings other bytes",
       [&](const std::string& part, const std::string&, std::string_view) { pieces(part, other, 4); }, false},
  };
  for (const Fetch& fetch : fetches) {
    SCOPED_TRACE(fetch.name);
    TempDir dir;
    fs::create_directory(dir / "bundle");
    UniqueFd bundle(::open((dir / "bundle").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string part = dir / "patch.part", complete = dir / "patch";
    // A fetch makes its part file as it starts; the store's complete file has no part file beside it.
    const bool stored = std::string(fetch.name) == "was complete in the store";
    test::writeFile(stored ? complete : part, stored ? patch : "");
    // The fetch brings its bytes only once the decompression asks for its first: it must wait for them.
    std::promise<void> reading;
    std::once_flag first;
    FollowedPatch followed(
        [&](const ZstdInput& input) {
          ZstdInput watched = [&](char* buffer, std::size_t size) {
            std::call_once(first, [&] { reading.set_value(); });
            return input(buffer, size);
          };
          return unpackVerified(watched, bundle.get(), "file", sha256Hex(target),
                                static_cast<std::int64_t>(target.size()), false, base);
        },
        {part, complete}, static_cast<std::int64_t>(patch.size()));
    ASSERT_EQ(reading.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    fetch.run(part, complete, patch);
    followed.fetchEnded();
    const std::optional<ObjectStamp> stamp = followed.result();
    EXPECT_EQ(stamp.has_value(), fetch.written);
    if (fetch.written) {
      EXPECT_EQ(test::readFileText(dir / "bundle/file"), target);
    } else {
      EXPECT_FALSE(fs::exists(dir / "bundle/file"));
    }
  }
}

// A fetch paused or failed abandons the follow: the decompression stops at once, instead of going through
// what was fetched for a result no one will use, even when every byte is there.
TEST(FollowedPatch, AnAbandonedFollowReadsNothingMore) {
  const std::string base = content(1'000'000, 3);
  std::string target = base;
  target[500'000] ^= 0x20;
  const std::string patch = *zstdCompressAgainst(target, base);
  TempDir dir;
  fs::create_directory(dir / "bundle");
  UniqueFd bundle(::open((dir / "bundle").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string part = dir / "patch.part";
  test::writeFile(part, patch);
  std::promise<void> reading, abandoned;
  std::shared_future<void> go = abandoned.get_future().share();
  std::once_flag first;
  FollowedPatch followed(
      [&](const ZstdInput& input) {
        ZstdInput held = [&](char* buffer, std::size_t size) {
          std::call_once(first, [&] {
            reading.set_value();
            go.wait();
          });
          return input(buffer, size);
        };
        return unpackVerified(held, bundle.get(), "file", sha256Hex(target),
                              static_cast<std::int64_t>(target.size()), false, base);
      },
      {part}, static_cast<std::int64_t>(patch.size()));
  ASSERT_EQ(reading.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  followed.abandon();
  abandoned.set_value();
  EXPECT_FALSE(followed.result().has_value());
  EXPECT_FALSE(fs::exists(dir / "bundle/file"));
}

}  // namespace
}  // namespace zolta
