/*
 * Checks how UpdateRequest::parse turns an argument list into a request and which paths
 * validAbsolutePath admits. The builders start from a list that parse accepts and swap in single
 * values, so a table row can break one rule while the rest stays valid. A helper reduces the parse
 * to plain text, either the error's description or "accepted", and the parameterised test compares
 * that with the row's message. Rows that spell out their whole list do so because they drop,
 * repeat or combine options, which the builders cannot express.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "handoff/UpdateRequest.h"
#include "platform/Error.h"

namespace zolta {
namespace {

using Arguments = std::vector<std::string>;

// Passed to parse as the caller's own process id. The "own pid" row writes the same number as the
// text "999", so the two must change together.
constexpr std::int32_t ownPID = 999;
const std::string token = "5b7d1e94-3c28-4f0a-8e61-2d9c7a40b5f3";
// These texts are compared in full with the error's description, so a new wording in the parser
// has to be repeated here.
const std::string general = "更新参数无效，请从客户端重新发起更新。";
const std::string badTarget = "更新目录无效。";
const std::string badPayload = "更新安装包路径无效，请从客户端重新发起更新。";

// The defaults form a valid list of eight strings. Pid 2 is the lowest accepted value tested, as
// the table refuses 1 and 0. Arguments are positional, so a row that varies the permit or token
// must also give the target and pid.
Arguments request(const std::string& target = "/Applications/Test.app", const std::string& pid = "2",
                  const std::string& permit = "/tmp/p/permit", const std::string& tokenText = token) {
  return {"--update-target", target, "--wait-pid",     pid,
          "--update-permit", permit, "--update-token", tokenText};
}

// An accepted payload here lies in /tmp/p, the folder of the default permit. "/tmp/other/a.zip" is
// refused, so changing the default permit's folder would break the payload tests.
Arguments withPayload(const std::string& payload) {
  Arguments arguments = request();
  arguments.insert(arguments.end(), {"--prepared-payload", payload});
  return arguments;
}

// Returning "accepted" instead of failing here lets a wrongly accepted list appear as a mismatch
// beside the expected message. The domain check is non-fatal, so the description is still returned
// for comparison.
std::string refusal(const Arguments& arguments) {
  try {
    UpdateRequest::parse(arguments, ownPID);
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), "ZoltaInstaller");
    return error.description();
  }
  return "accepted";
}

TEST(UpdateRequestParse, EmptyListIsNoRequest) {
  EXPECT_EQ(UpdateRequest::parse({}, ownPID), std::nullopt);
}

TEST(UpdateRequestParse, AcceptsAValidListInAnyPairOrder) {
  // The pairs stand in another order than request() builds them. The pid is 2^31 - 1, the highest
  // accepted; the table refuses 2147483648, one more.
  Arguments reordered = {"--update-permit", "/tmp/p/permit",
                         "--update-token",  token,
                         "--update-target", "/Applications/Zolta 测试.app",
                         "--wait-pid",      "2147483647"};
  auto parsed = UpdateRequest::parse(reordered, ownPID);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->target, "/Applications/Zolta 测试.app");
  EXPECT_EQ(parsed->parentPID, 2147483647);
  EXPECT_EQ(parsed->permit, "/tmp/p/permit");
  EXPECT_EQ(parsed->token, token);
  EXPECT_EQ(parsed->preparedPayload, std::nullopt);

  auto prepared = UpdateRequest::parse(withPayload("/tmp/p/ZoltaNext-Update.zip"), ownPID);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->preparedPayload, "/tmp/p/ZoltaNext-Update.zip");
  ASSERT_TRUE(UpdateRequest::parse(withPayload("/tmp/p/full.dmg"), ownPID));
}

struct Refusal {
  const char* name;
  Arguments arguments;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Refusal.
void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.name;
}

// The words of a case as a test name, which holds only letters and digits: "pid leading zero" is
// "PidLeadingZero".
std::string testName(std::string_view words) {
  std::string name;
  bool wordStart = true;
  for (char c : words) {
    // std::isalnum and std::toupper are undefined for negative values other than EOF, which a
    // plain char can hold.
    auto letter = static_cast<unsigned char>(c);
    if (std::isalnum(letter) == 0) {
      wordStart = true;
      continue;
    }
    // Later letters keep their case: "payload DMG upper case" becomes "PayloadDMGUpperCase". Names
    // that differ only in punctuation or spacing would collide, and GoogleTest requires unique
    // names within a suite.
    name += wordStart ? static_cast<char>(std::toupper(letter)) : c;
    wordStart = false;
  }
  return name;
}

class UpdateRequestRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(UpdateRequestRefusal, RefusesWithTheMessageOfTheFirstBrokenRule) {
  EXPECT_EQ(refusal(GetParam().arguments), GetParam().message) << GetParam().name;
}

// The full list has twelve strings: eight required, two for the payload and an unknown pair.
// Cutting at 2, 4 or 6 loses required options, 9 leaves --prepared-payload without a value, and 12
// keeps the unknown pair. A larger n would run past the end.
Arguments firstN(std::size_t n) {
  Arguments all = withPayload("/tmp/p/a.zip");
  all.insert(all.end(), {"--x", "y"});
  return Arguments(all.begin(), all.begin() + static_cast<long>(n));
}

// The expected message also fixes the order of the checks: in the last row both pid 1 and the
// payload are bad, and the general text must win over the payload text. "/.app" has the right
// ending but no name before it, and gets the target message instead.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateRequestRefusal,
    testing::Values(
        Refusal{"two", firstN(2), general}, Refusal{"four", firstN(4), general},
        Refusal{"six", firstN(6), general}, Refusal{"nine", firstN(9), general},
        Refusal{"twelve", firstN(12), general},
        Refusal{"self-test in an option position",
                {"--self-test", "/x", "--wait-pid", "2", "--update-permit", "/tmp/p/permit", "--update-token",
                 token},
                general},
        Refusal{"payload replaces a required option",
                {"--update-target", "/A/Test.app", "--wait-pid", "2", "--update-permit", "/tmp/p/permit",
                 "--prepared-payload", "/tmp/p/a.zip"},
                general},
        Refusal{"option given twice",
                {"--update-target", "/A/Test.app", "--update-target", "/A/Test.app", "--update-permit",
                 "/tmp/p/permit", "--update-token", token},
                general},
        Refusal{"trailing slash", request("/Applications/Test.app/"), general},
        Refusal{"doubled slash", request("/Applications//Test.app"), general},
        Refusal{"dot component", request("/Applications/./Test.app"), general},
        Refusal{"relative", request("relative.app"), general},
        Refusal{"dot dot", request("/Applications/../Test.app"), general},
        Refusal{"not .app", request("/Applications/Test.App"), general},
        Refusal{"option text as value", request("--update-token"), general},
        Refusal{"only .app", request("/.app"), badTarget},
        Refusal{"relative permit", request("/A/Test.app", "2", "permit"), general},
        Refusal{"upper-case token",
                request("/A/Test.app", "2", "/tmp/p/permit", "5B7D1E94-3C28-4F0A-8E61-2D9C7A40B5F3"),
                general},
        Refusal{"braced token", request("/A/Test.app", "2", "/tmp/p/permit", "{" + token + "}"), general},
        Refusal{"token without hyphens",
                request("/A/Test.app", "2", "/tmp/p/permit", "5b7d1e943c284f0a8e612d9c7a40b5f3"), general},
        Refusal{"pid 1", request("/A/Test.app", "1"), general},
        Refusal{"pid 0", request("/A/Test.app", "0"), general},
        Refusal{"pid negative", request("/A/Test.app", "-5"), general},
        Refusal{"pid plus", request("/A/Test.app", "+5"), general},
        Refusal{"pid leading zero", request("/A/Test.app", "05"), general},
        Refusal{"pid space", request("/A/Test.app", " 5"), general},
        Refusal{"pid empty", request("/A/Test.app", ""), general},
        Refusal{"pid above 32 bits", request("/A/Test.app", "2147483648"), general},
        Refusal{"own pid", request("/A/Test.app", "999"), general},
        Refusal{"payload DMG upper case", withPayload("/tmp/p/full.DMG"), badPayload},
        Refusal{"payload tar.gz", withPayload("/tmp/p/full.tar.gz"), badPayload},
        Refusal{"payload elsewhere", withPayload("/tmp/other/a.zip"), badPayload},
        Refusal{"payload relative", withPayload("a.zip"), badPayload},
        Refusal{"bad pid wins over bad payload",
                {"--update-target", "/A/Test.app", "--wait-pid", "1", "--update-permit", "/tmp/p/permit",
                 "--update-token", token, "--prepared-payload", "/elsewhere/x.tgz"},
                general}),
    [](const testing::TestParamInfo<Refusal>& param) { return testName(param.param.name); });

TEST(ValidAbsolutePath, Rules) {
  // A component is refused when it is exactly "." or "..", so "/a/.b/..c" passes. The last path
  // gives its length of 4 explicitly; without it the string would end at the NUL and become the
  // valid "/a".
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"/", false},
      {"/a", true},
      {"/a/b c/测试", true},
      {"a/b", false},
      {"/a/", false},
      {"/a//b", false},
      {"/a/./b", false},
      {"/a/../b", false},
      {"/a/.b/..c", true},
      {"", false},
      {"/a\nb", false},
      {"/a\rb", false},
      {std::string("/a\0b", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdateRequest::validAbsolutePath(c.path), c.valid) << c.path;
}

TEST(ValidAbsolutePath, LengthCountsUtf8Bytes) {
  // "测" is three bytes: a path of 4096 bytes made with multi-byte characters passes, one byte more fails.
  std::string path = "/";
  while (path.size() + 3 <= 4096 - 1) path += "测";
  // The loop ends at 1 + 1364 * 3 = 4093 bytes, so three letters fill the path to 4096. That is
  // just 1368 characters, so a limit counted in characters would wrongly admit the longer path
  // below.
  path += std::string(4096 - path.size(), 'a');
  ASSERT_EQ(path.size(), 4096u);
  EXPECT_TRUE(UpdateRequest::validAbsolutePath(path));
  EXPECT_FALSE(UpdateRequest::validAbsolutePath(path + "b"));
  std::string longAscii = "/" + std::string(4095, 'x');
  EXPECT_TRUE(UpdateRequest::validAbsolutePath(longAscii));
  EXPECT_FALSE(UpdateRequest::validAbsolutePath(longAscii + "x"));
}

}  // namespace
}  // namespace zolta
