// A desktop entry never decides an install: with an applications folder the user cannot write, the install
// succeeds and the log says why no entry was written. Root writes anywhere, so the install runs in a child
// that dropped to an unprivileged user (as an ordinary user: as that user).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "install/VerifyAndInstall.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "support/PipelineRun.h"
#include "support/Release.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;

class DesktopEntryInstallTest : public test::ReleaseFixture<> {
 protected:
  static void SetUpTestSuite() {
    test::ReleaseFixture<>::SetUpTestSuite();
    ::chmod(folder_->path().c_str(), 0755);  // the unprivileged child reads the release
  }
};

TEST_F(DesktopEntryInstallTest, AnApplicationsFolderTheUserCannotWriteDoesNotFailTheInstall) {
  EXPECT_EQ(test::runAsUnprivileged([] {
              char home[] = "/tmp/zolta-user-XXXXXX";
              if (::mkdtemp(home) == nullptr) return std::string("no home");
              const test::PipelinePlace place{home};
              const std::string applications = place.home + "/share/applications";
              ::setenv("XDG_DATA_HOME", (place.home + "/share").c_str(), 1);
              fs::create_directories(applications);
              ::chmod(applications.c_str(), 0555);
              fs::create_directories(place.applications());
              fs::create_directories(place.cache());
              const std::string package = place.cache() + "/image.dmg";
              fs::copy_file(release_->image(), package);
              openLog(place.home + "/state");

              std::string problems = test::outcomeOf([&] {
                installPackage(test::pipelineJob(place, release_->payload, PackageKind::diskImage, package));
              });
              if (problems == "installed") problems.clear();
              if (test::verifiedVersion(place.destination()) != "2.0\n") problems += " v2 not installed;";
              if (!fs::is_empty(applications)) problems += " something was written in the folder;";
              const std::string log = test::readFileText(place.home + "/state/installer.log");
              if (log.find("desktop entry of " + place.destination() + " failed") == std::string::npos)
                problems += " the log does not name the entry's failure: " + log;
              ::chmod(applications.c_str(), 0755);
              removeTreeQuietly(home);
              return problems;
            }),
            "");
}

}  // namespace
}  // namespace zolta
