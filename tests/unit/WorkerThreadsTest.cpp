#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "install/ZipUnpack.h"
#include "platform/BundleTree.h"
#include "platform/Error.h"
#include "platform/StampCheck.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;

// An ordinary user at the limit of its processes and threads (which root never meets) gets no thread beside
// its own: the work that the calling thread shares is done on it alone, and the work that needs a thread
// of its own fails with an error the installer reports; none of it ends the process.
TEST(WorkerThreads, WithNoThreadToSpareTheWorkIsDoneOrRefusedNeverCrashed) {
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // the unprivileged child writes here
  const std::string bundle = dir / "X.app";
  for (int i = 0; i < 20; ++i) {
    fs::create_directories(bundle + "/Contents/" + std::to_string(i));
    test::writeFile(bundle + "/Contents/" + std::to_string(i) + "/file", "data");
  }
  const TreeStamps earlier = stampBundleTree(bundle);
  test::writeZip(dir / "update.zip",
                 {test::zipFile("ZoltaNext.app/Contents/Info.plist", "<plist/>"),
                  test::zipFile("ZoltaNext.app/Contents/MacOS/ZoltaNext", "program", 0755),
                  test::zipFile("ZoltaNext.app/Contents/Resources/more", "more")});

  const std::string outcome = test::runAsUnprivileged([&]() -> std::string {
    const struct rlimit none { 0, 0 };
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "no limit set";
    std::string seen;
    seen += treeKeepsStamps(bundle, earlier) ? "walked;" : "walk differs;";
    fs::create_directory(dir / "volume");
    unpackZipPayload(dir / "update.zip", dir / "volume");
    seen += fs::exists(dir / "volume/ZoltaNext.app/Contents/Resources/more") ? "unpacked;" : "not unpacked;";
    try {
      scanBundleTree(bundle);
      seen += "scanned";
    } catch (const Error&) {
      seen += "scan refused";
    }
    return seen;
  });
  EXPECT_EQ(outcome, "walked;unpacked;scan refused");
}

}  // namespace
}  // namespace zolta
