#include <gtest/gtest.h>

#include "Installer/SelfTest.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

using test::runProgram;
using test::stageBin;

const std::string token = "5b7d1e94-3c28-4f0a-8e61-2d9c7a40b5f3";

TEST(InstallerBinary, SelfTestPrintsExactlyTheReportLine) {
  auto result = runProgram(stageBin("zolta-installer"), {"--self-test"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(selfTestReport) + "\n");
  EXPECT_EQ(result.err, "");
}

TEST(InstallerBinary, RefusedCommandLinesWriteOnlyTheRefusalLine) {
  const std::vector<std::vector<std::string>> refused = {
      {"--self-test", "--self-test"},
      {"--self-test", "extra"},
      {"--update-target", "/Applications/Test.app"},
      {"--update-target", "relative.app", "--wait-pid", "2", "--update-permit", "/tmp/p/permit",
       "--update-token", token},
      {"--update-target", "/Applications/../Test.app", "--wait-pid", "2", "--update-permit", "/tmp/p/permit",
       "--update-token", token},
      {"--update-target", "/Applications/Test.app", "--wait-pid", "1", "--update-permit", "/tmp/p/permit",
       "--update-token", token},
      {"--self-test", "--update-target", "/Applications/Test.app", "--wait-pid", "2"},
      {"--update-target", "/.app", "--wait-pid", "2", "--update-permit", "/tmp/p/permit", "--update-token",
       token},
      {"--update-target", "/A/Test.app", "--wait-pid", "2", "--update-permit", "/tmp/p/permit",
       "--update-token", token, "--prepared-payload", "/tmp/q/a.zip"},
  };
  for (const auto& arguments : refused) {
    auto result = runProgram(stageBin("zolta-installer"), arguments);
    EXPECT_EQ(result.status, 2) << arguments[0];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "UPDATE_ARGUMENTS_INVALID\n");
    EXPECT_EQ(result.err.size(), 25u);
  }
}

}  // namespace
}  // namespace zolta
