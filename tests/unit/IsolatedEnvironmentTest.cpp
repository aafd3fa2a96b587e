/*
 * Pins down what isolatedUpdateEnvironment makes of a map of variables: nothing when the smoke
 * switch is not set, a reduced map when the isolated profile is in order, or an Error with one of
 * four fixed messages. Each test builds a Profile in its own temporary folder, takes the matching
 * variables from it and then spoils one aspect, on disk or in the map. outcomeOf folds the three
 * kinds of result into one string, so a single table can list them all. A second table covers the
 * optional debug port, and the last tests check the exact map passed on and the reading of the
 * real process environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Installer/IsolatedEnvironment.h"
#include "platform/Environment.h"
#include "platform/Error.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

using Variables = std::map<std::string, std::string>;

// These are compared in full with Error::description(), so a changed wording in the installer has
// to be changed here too.
const std::string setupInvalid = "隔离验收目录无效，更新已停止。";
const std::string folderMissing = "隔离验收目录不存在。";
const std::string permissionsInvalid = "隔离验收目录权限无效。";
const std::string portInvalid = "隔离验收端口无效。";

// A private test profile as an acceptance run sets it up: root and data folder, both 0700, both ours.
struct Profile {
  // Must stay the first member: root and data are built from it, and members are initialised in
  // the order they are declared.
  test::TempDir temp;
  std::string root = temp / "profile";
  std::string data = root + "/data/session";

  Profile() {
    // The new folders get whatever mode the umask leaves, 0755 under 022 for instance, so root and
    // data are then set to exactly 0700. The data folder between the two keeps the umask's mode.
    std::filesystem::create_directories(data);
    ::chmod(root.c_str(), 0700);
    ::chmod(data.c_str(), 0700);
  }

  Variables variables() const {
    // HOME and PATH stand for the rest of a user's environment; they are in the input so that a
    // test can see them dropped.
    return {{"ZOLTA_REBUILD_SMOKE", "1"},
            {"ZOLTA_REBUILD_SESSION_ONLY", "1"},
            {"ZOLTA_REBUILD_TEST_PROFILE_ROOT", root},
            {"ZOLTA_REBUILD_DATA", data},
            {"HOME", "/root"},
            {"PATH", "/usr/bin:/bin"}};
  }
};

// "none", "ok", or the failure's message.
std::string outcomeOf(const Variables& variables) {
  try {
    return isolatedUpdateEnvironment(variables) ? "ok" : "none";
  } catch (const Error& error) {
    // Only Error is turned into text; an exception of another type leaves this function and fails
    // the test.
    return error.description();
  }
}

struct SetupCase {
  const char* name;
  // Runs after the map was filled from the profile, so a case can change the disk, the map or both
  // without one altering the other.
  std::function<void(Profile&, Variables&)> arrange;
  std::string outcome;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the struct
// as raw bytes.
void PrintTo(const SetupCase& setup, std::ostream* out) {
  *out << setup.name;
}

class IsolatedSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(IsolatedSetup, GivesItsOutcome) {
  Profile profile;
  Variables variables = profile.variables();
  GetParam().arrange(profile, variables);
  // A skip inside arrange leaves only that lambda, so the body has to stop here too, or it would
  // judge a profile that was never changed.
  if (IsSkipped()) return;
  EXPECT_EQ(outcomeOf(variables), GetParam().outcome);
}

void set(Variables& variables, const std::string& key, const std::string& value) {
  variables[key] = value;
}

// The switch counts only as exactly "1": "true" and "01" give "none", as if it were absent. Once
// it is on, a missing or unsuitable variable is a failure and no longer "none".
INSTANTIATE_TEST_SUITE_P(
    Cases, IsolatedSetup,
    ::testing::Values(
        SetupCase{"Complete", [](Profile&, Variables&) {}, "ok"},
        SetupCase{"EmptyEnvironment", [](Profile&, Variables& v) { v.clear(); }, "none"},
        SetupCase{"NoSwitch", [](Profile&, Variables& v) { v.erase("ZOLTA_REBUILD_SMOKE"); }, "none"},
        SetupCase{"SwitchTrue", [](Profile&, Variables& v) { set(v, "ZOLTA_REBUILD_SMOKE", "true"); }, "none"},
        SetupCase{"Switch01", [](Profile&, Variables& v) { set(v, "ZOLTA_REBUILD_SMOKE", "01"); }, "none"},
        SetupCase{"NoSessionFlag", [](Profile&, Variables& v) { v.erase("ZOLTA_REBUILD_SESSION_ONLY"); },
                  setupInvalid},
        SetupCase{"SessionFlagTrue",
                  [](Profile&, Variables& v) { set(v, "ZOLTA_REBUILD_SESSION_ONLY", "true"); }, setupInvalid},
        SetupCase{"NoRoot", [](Profile&, Variables& v) { v.erase("ZOLTA_REBUILD_TEST_PROFILE_ROOT"); },
                  setupInvalid},
        SetupCase{"NoData", [](Profile&, Variables& v) { v.erase("ZOLTA_REBUILD_DATA"); }, setupInvalid},
        SetupCase{"RelativeRoot",
                  [](Profile&, Variables& v) {
                    set(v, "ZOLTA_REBUILD_TEST_PROFILE_ROOT", "profile");
                    set(v, "ZOLTA_REBUILD_DATA", "profile/data");
                  },
                  setupInvalid},
        SetupCase{"RelativeData", [](Profile&, Variables& v) { set(v, "ZOLTA_REBUILD_DATA", "data/session"); },
                  setupInvalid},
        SetupCase{"DataWithDotDot",
                  [](Profile& p, Variables& v) { set(v, "ZOLTA_REBUILD_DATA", p.root + "/data/../data"); },
                  setupInvalid},
        SetupCase{"DataEqualsRoot", [](Profile& p, Variables& v) { set(v, "ZOLTA_REBUILD_DATA", p.root); },
                  setupInvalid},
        SetupCase{"DataBesideRootWithSamePrefix",
                  [](Profile& p, Variables& v) {
                    // "<temp>/profile-data" begins with the text of "<temp>/profile" but does not
                    // lie below it, so a bare prefix comparison would let it through. The folder
                    // exists with mode 0700, which leaves its place as the only reason to refuse
                    // it.
                    std::string beside = p.root + "-data";
                    ::mkdir(beside.c_str(), 0700);
                    set(v, "ZOLTA_REBUILD_DATA", beside);
                  },
                  setupInvalid},
        SetupCase{"RootMissing",
                  [](Profile& p, Variables&) { std::filesystem::remove_all(p.root); }, folderMissing},
        SetupCase{"DataMissing",
                  [](Profile& p, Variables& v) { set(v, "ZOLTA_REBUILD_DATA", p.root + "/data/gone"); },
                  folderMissing},
        SetupCase{"RootThroughLink",
                  [](Profile& p, Variables& v) {
                    // Both variables go through the link, so data still lies below root by its
                    // text, and the folders reached have the right modes. Only the link is wrong.
                    std::filesystem::create_directory_symlink(p.root, p.temp / "linked");
                    set(v, "ZOLTA_REBUILD_TEST_PROFILE_ROOT", p.temp / "linked");
                    set(v, "ZOLTA_REBUILD_DATA", p.temp / "linked/data/session");
                  },
                  permissionsInvalid},
        SetupCase{"DataThroughLinkInsideRoot",
                  [](Profile& p, Variables& v) {
                    // The link's target is the valid data folder itself, so a link is refused even
                    // when it stays inside the root.
                    std::filesystem::create_directory_symlink(p.data, p.root + "/shortcut");
                    set(v, "ZOLTA_REBUILD_DATA", p.root + "/shortcut");
                  },
                  permissionsInvalid},
        SetupCase{"RootMode0755", [](Profile& p, Variables&) { ::chmod(p.root.c_str(), 0755); },
                  permissionsInvalid},
        SetupCase{"RootWithStickyBit", [](Profile& p, Variables&) { ::chmod(p.root.c_str(), 01700); },
                  permissionsInvalid},
        SetupCase{"RootOfAnotherOwner",
                  [](Profile& p, Variables&) {
                    ZOLTA_SKIP_WITHOUT_ROOT();
                    // The mode stays 0700, so the owner alone decides this case.
                    ASSERT_EQ(::chown(p.root.c_str(), test::unprivilegedUid, test::unprivilegedGid), 0);
                  },
                  permissionsInvalid},
        SetupCase{"DataMode0750", [](Profile& p, Variables&) { ::chmod(p.data.c_str(), 0750); },
                  permissionsInvalid},
        SetupCase{"DataIsARegularFile",
                  [](Profile& p, Variables& v) {
                    // Mode 0700 on the file shows that its type is what gets refused, not its
                    // permission bits.
                    test::writeFile(p.root + "/data/file", "", 0700);
                    set(v, "ZOLTA_REBUILD_DATA", p.root + "/data/file");
                  },
                  permissionsInvalid}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct PortCase {
  const char* name;
  std::string port;
  bool accepted;
};

void PrintTo(const PortCase& port, std::ostream* out) {
  *out << port.name;
}

class IsolatedDebugPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(IsolatedDebugPort, IsPassedOnUnchangedOnlyInCanonicalRange) {
  Profile profile;
  Variables variables = profile.variables();
  // Set even when the port is "", so an empty value is refused, while a variable that is absent
  // altogether is accepted by the tests without a port.
  variables["ZOLTA_REBUILD_DEBUG_PORT"] = GetParam().port;
  if (!GetParam().accepted) {
    EXPECT_EQ(outcomeOf(variables), portInvalid);
    return;
  }
  auto result = isolatedUpdateEnvironment(variables);
  ASSERT_TRUE(result);
  // The four acceptance variables plus the port; HOME and PATH would make it seven.
  EXPECT_EQ(result->size(), 5u);
  EXPECT_EQ(result->at("ZOLTA_REBUILD_DEBUG_PORT"), GetParam().port);
}

// Both ends, 1024 and 65535, are accepted and their neighbours 1023 and 65536 refused. "01024" and
// "+1024" have a value in range yet fail, so the spelling counts as well as the number. The
// twenty-digit port exceeds 64 bits and must not wrap round into the range.
INSTANTIATE_TEST_SUITE_P(
    Ports, IsolatedDebugPort,
    ::testing::Values(PortCase{"Lowest", "1024", true}, PortCase{"Highest", "65535", true},
                      PortCase{"Middle", "9222", true}, PortCase{"LeadingZero", "01024", false},
                      PortCase{"PlusSign", "+1024", false}, PortCase{"MinusSign", "-1024", false},
                      PortCase{"BelowRange", "1023", false}, PortCase{"AboveRange", "65536", false},
                      PortCase{"Empty", "", false}, PortCase{"SignOnly", "+", false},
                      PortCase{"Overflowing", "99999999999999999999", false},
                      PortCase{"TrailingText", "1024x", false}, PortCase{"LeadingSpace", " 1024", false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(IsolatedEnvironment, YieldsExactlyTheAcceptanceVariables) {
  Profile profile;
  auto result = isolatedUpdateEnvironment(profile.variables());
  ASSERT_TRUE(result);
  // Comparing whole maps also proves that no port entry appears when none was given.
  EXPECT_EQ(*result, (Variables{{"ZOLTA_REBUILD_SMOKE", "1"},
                                {"ZOLTA_REBUILD_SESSION_ONLY", "1"},
                                {"ZOLTA_REBUILD_TEST_PROFILE_ROOT", profile.root},
                                {"ZOLTA_REBUILD_DATA", profile.data}}));
}

TEST(IsolatedEnvironment, ReadsTheProcessEnvironment) {
  // The value contains "=", so the entry must be split at its first one; splitting at the last
  // would yield a name ending in "=a".
  ASSERT_EQ(::setenv("ZOLTA_ENVIRONMENT_PROBE", "a=b", 1), 0);
  Variables environment = processEnvironment();
  ::unsetenv("ZOLTA_ENVIRONMENT_PROBE");
  EXPECT_EQ(environment.at("ZOLTA_ENVIRONMENT_PROBE"), "a=b");
}

}  // namespace
}  // namespace zolta
