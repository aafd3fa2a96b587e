/*
 * Pins down the rules for an installer's payload description, from JSON text to download. Decoding
 * checks only the shape of the document, and validate then applies the rules on URL, digest, size
 * and team, so a decoded payload is not yet an acceptable one. The validation tests start from one
 * valid payload, change it, and compare the resulting text. Further tests cover loading from disk
 * and the text and bar value shown while downloading.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "BuildSettings.h"
#include "payload/Payload.h"
#include "platform/Error.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

// The two texts tell which group of rules failed: the main payload's or the incremental archive's.
const std::string invalid = "安装配置无效，请从官网下载新版安装器。";
const std::string invalidIncremental = "增量安装配置无效，请重新检查更新。";
// Taken from the build's constant, so the URL cases follow the configured host. It must stay above
// base, which is built from it during top-to-bottom initialisation.
const std::string host(zoltaDownloadHost);
const std::string base = "https://" + host + "/downloads/files/";

// The size lies well inside the accepted range and the digest is 64 lower-case hex digits, so a
// case that changes one field is judged on that field alone.
Payload valid() {
  return Payload{base + "mac.dmg",       std::string(64, 'a'), 2'000'000,
                 std::string(zoltaTeam), std::nullopt,         std::nullopt};
}

// Turns the exception into a value, so that accepted and refused payloads can share one table. An
// exception of a type other than Error escapes and fails the test.
std::string verdict(const Payload& payload) {
  try {
    payload.validate();
    return "valid";
  } catch (const Error& error) {
    return error.description();
  }
}

struct UrlCase {
  std::string url;
  std::string expected;
};

// The scheme must be lower-case https, the host must match whole, and a port is allowed. User
// information, a query and a fragment are refused, even an empty one after "?" or "#". The path is
// compared decoded: %66 is "f", so "/downloads/%66iles/" counts as the required folder, and %2e%2e
// counts as "..". Something must follow the folder's slash. Only a whole segment of dots is
// refused, so "..mac.dmg" is an ordinary name.
TEST(PayloadValidate, MainUrlRules) {
  const UrlCase cases[] = {
      {base + "mac.dmg", "valid"},
      {"HTTPS://" + host + "/downloads/files/mac.dmg", invalid},
      {"http://" + host + "/downloads/files/mac.dmg", invalid},
      {"https://" + host + ":8443/downloads/files/mac.dmg", "valid"},
      {"https://other.example/downloads/files/mac.dmg", invalid},
      {"https://" + host + ".evil/downloads/files/mac.dmg", invalid},
      {"https://user@" + host + "/downloads/files/mac.dmg", invalid},
      {"https://user:pw@" + host + "/downloads/files/mac.dmg", invalid},
      {base + "mac.dmg?", invalid},
      {base + "mac.dmg?a=b", invalid},
      {base + "mac.dmg#", invalid},
      {base + "mac.dmg#x", invalid},
      {"https://" + host + "/downloads/files/", invalid},
      {"https://" + host + "/downloads/files", invalid},
      {"https://" + host + "/downloads/filesmac.dmg", invalid},
      {base + "deeper/mac.dmg", "valid"},
      {base + "mac%20build.dmg", "valid"},
      {"https://" + host + "/downloads/%66iles/mac.dmg", "valid"},
      // Dot segments, written or percent-encoded, would leave the prefix once the server normalises them.
      {base + "../other/mac.dmg", invalid},
      {base + "%2e%2e/other", invalid},
      {base + "%2E%2E/%2e%2e/etc/passwd", invalid},
      {base + "./mac.dmg", invalid},
      {base + "a/%2e/mac.dmg", invalid},
      {base + "..mac.dmg", "valid"},
  };
  for (const auto& c : cases) {
    Payload payload = valid();
    payload.url = c.url;
    EXPECT_EQ(verdict(payload), c.expected) << c.url;
  }
}

// Both size limits are exclusive: 1'000'000 is refused and 1'000'001 accepted, 11'999'999'999
// accepted and 12'000'000'000 refused. A digest is exactly 64 characters of lower-case hex, so 63,
// 65, an upper-case "A" and a "g" each fail.
TEST(PayloadValidate, DigestSizeAndTeamRules) {
  struct Case {
    std::function<void(Payload&)> change;
    std::string expected;
  } cases[] = {
      {[](Payload& p) { p.sha256 = std::string(64, 'A'); }, invalid},
      {[](Payload& p) { p.sha256 = std::string(63, 'a'); }, invalid},
      {[](Payload& p) { p.sha256 = std::string(65, 'a'); }, invalid},
      {[](Payload& p) { p.sha256 = std::string(63, 'a') + "g"; }, invalid},
      {[](Payload& p) { p.bytes = 1'000'000; }, invalid},
      {[](Payload& p) { p.bytes = 1'000'001; }, "valid"},
      {[](Payload& p) { p.bytes = 11'999'999'999; }, "valid"},
      {[](Payload& p) { p.bytes = 12'000'000'000; }, invalid},
      {[](Payload& p) { p.bytes = -5; }, invalid},
      {[](Payload& p) {
         p.team = std::string(zoltaTeam);
         // Changes only the case of the first letter, which shows that the team is compared
         // case-sensitively. This needs a zoltaTeam that begins with an upper-case letter.
         p.team[0] = static_cast<char>(std::tolower(p.team[0]));
       },
       invalid},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Payload payload = valid();
    cases[i].change(payload);
    EXPECT_EQ(verdict(payload), cases[i].expected) << "case " << i;
  }
}

// The archive's URL is derived from the payload's: a trailing ".dmg" is dropped and "-Update.zip"
// appended, so both "mac.dmg" and "mac" lead to "mac-Update.zip". Keeping the ".dmg", changing the
// case or adding a query breaks the match. The archive has no minimum beyond being above zero, so
// 1 byte passes, but it shares the payload's upper limit.
TEST(PayloadValidate, IncrementalRules) {
  struct Case {
    std::string payloadUrl;
    std::string archiveUrl;
    std::int64_t bytes;
    std::string sha;
    std::string expected;
  } cases[] = {
      {base + "mac.dmg", base + "mac-Update.zip", 1, std::string(64, 'b'), "valid"},
      {base + "mac", base + "mac-Update.zip", 5, std::string(64, 'b'), "valid"},
      {base + "mac.dmg", base + "mac-update.zip", 5, std::string(64, 'b'), invalidIncremental},
      {base + "mac.dmg", base + "mac-Update.zip?x", 5, std::string(64, 'b'), invalidIncremental},
      {base + "mac.dmg", base + "mac.dmg-Update.zip", 5, std::string(64, 'b'), invalidIncremental},
      {base + "mac.dmg", base + "mac-Update.zip", 0, std::string(64, 'b'), invalidIncremental},
      {base + "mac.dmg", base + "mac-Update.zip", 12'000'000'000, std::string(64, 'b'), invalidIncremental},
      {base + "mac.dmg", base + "mac-Update.zip", 5, std::string(64, 'B'), invalidIncremental},
      // A broken main rule is the only message, even with a bad archive.
      {"http://" + host + "/downloads/files/mac.dmg", "nonsense", 0, "", invalid},
  };
  for (const auto& c : cases) {
    Payload payload = valid();
    payload.url = c.payloadUrl;
    // The archive takes its digest before its size, the reverse of the order in Case.
    payload.incrementalArchive = IncrementalArchive{c.archiveUrl, c.sha, c.bytes};
    EXPECT_EQ(verdict(payload), c.expected) << c.payloadUrl << " " << c.archiveUrl;
  }
}

// Values such as the digest "x" would fail validate, yet they decode, because decoding looks at
// keys and types only. Unknown keys are skipped at the top level and inside the archive.
TEST(PayloadDecode, ReadsTheFieldsAndIgnoresUnknownKeys) {
  auto payload =
      Payload::decode(R"({"url":"https://h/downloads/files/a.dmg","sha256":"x","bytes":7,"team":"T",
      "extra":1,"incrementalArchive":{"url":"https://h/a-Update.zip","sha256":"y","bytes":3,"more":true}})");
  EXPECT_EQ(payload.url, "https://h/downloads/files/a.dmg");
  EXPECT_EQ(payload.bytes, 7);
  ASSERT_TRUE(payload.incrementalArchive);
  EXPECT_EQ(payload.incrementalArchive->bytes, 3);
  // Encoding and decoding again must give an equal payload, so no known field is lost on the way,
  // the nested archive included.
  EXPECT_EQ(Payload::decode(payload.encode()), payload);

  // An explicit null means the same as no archive, while a number in its place is refused in the
  // next test.
  auto nullArchive =
      Payload::decode(R"({"url":"https://h/a","sha256":"x","bytes":7,"team":"T","incrementalArchive":null})");
  EXPECT_FALSE(nullArchive.incrementalArchive);
}

// Each document has one defect: not JSON, not an object, a missing key, or a value of the wrong
// type. The number 7.0 is refused although it is whole, and 9223372036854775808 is one more than a
// signed 64-bit integer holds. All of them must surface as the JSON library's exception, even the
// text that is not a URL; another type would escape the catch.
TEST(PayloadDecode, RefusesWrongShapesWithTheReadersText) {
  const char* documents[] = {
      "",
      "not json",
      "[]",
      R"({"sha256":"x","bytes":7,"team":"T"})",
      R"({"url":"https://h/a","sha256":"x","bytes":7.0,"team":"T"})",
      R"({"url":"https://h/a","sha256":"x","bytes":"7","team":"T"})",
      R"({"url":"https://h/a","sha256":"x","bytes":9223372036854775808,"team":"T"})",
      R"({"url":"https://h/a","sha256":1,"bytes":7,"team":"T"})",
      R"({"url":"not a url at all","sha256":"x","bytes":7,"team":"T"})",
      R"({"url":"https://h/a","sha256":"x","bytes":7,"team":"T","incrementalArchive":{"url":"https://h/b"}})",
      R"({"url":"https://h/a","sha256":"x","bytes":7,"team":"T","incrementalArchive":5})",
  };
  for (const char* document : documents) {
    try {
      Payload::decode(document);
      ADD_FAILURE() << "accepted: " << document;
    } catch (const nlohmann::json::exception& error) {
      EXPECT_STRNE(error.what(), "") << document;
    }
  }
  // The largest signed 64-bit value still decodes exactly, which sets the border against the
  // refused number one higher.
  EXPECT_EQ(
      Payload::decode(R"({"url":"https://h/a","sha256":"x","bytes":9223372036854775807,"team":"T"})").bytes,
      9223372036854775807);
}

TEST(LoadPayload, MissingFileIsTheMissingConfigurationFailure) {
  test::TempDir dir;
  try {
    loadPayload(dir / "payload.json");
    FAIL();
  } catch (const Error& error) {
    EXPECT_EQ(error.description(), "安装配置缺失，请从官网下载新版安装器。");
  }
  // The same path loads once the file exists, so the failure above came from its absence and not
  // from the path.
  test::writeFile(dir / "payload.json", valid().encode());
  EXPECT_EQ(loadPayload(dir / "payload.json"), valid());
}

}  // namespace
}  // namespace zolta

#include "payload/DownloadProgress.h"

namespace zolta {
namespace {

// The bar's value is the downloaded fraction times 0.8: 0.423 gives 0.3384 and 0.5 gives 0.4, so a
// complete download would stop at 0.8. Megabytes are decimal and rounded to whole numbers, so
// 750'000 of 1'500'000 bytes reads "1 / 2 MB" while the percentage still comes from the exact
// bytes. The last argument changes only the wording in front.
TEST(DownloadProgress, TextsAndBarValues) {
  EXPECT_EQ(downloadProgressText(423'000'000, 1'000'000'000, false), "正在下载 42.3% · 423 / 1000 MB");
  EXPECT_DOUBLE_EQ(downloadProgressValue(423'000'000, 1'000'000'000), 0.3384);
  EXPECT_EQ(downloadProgressText(750'000, 1'500'000, false), "正在下载 50.0% · 1 / 2 MB");
  EXPECT_DOUBLE_EQ(downloadProgressValue(750'000, 1'500'000), 0.4);
  EXPECT_EQ(downloadProgressText(750'000, 1'500'000, true),
            "网络已中断，保留进度并自动重连 50.0% · 1 / 2 MB");
}

// A loadable payload is placed in the working folder as bait: a fallback to a relative path would
// give "loaded" instead of the missing-configuration text.
TEST(LoadPayload, WithoutItsOwnLocationTheInstallerNeverReadsTheWorkingFolder) {
  test::TempDir dir;
  test::writeFile(dir / "payload.json", valid().encode());
  // The working folder belongs to the whole process, so it is remembered here and set back before
  // the results are checked.
  const std::string here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string outcome;
  try {
    loadBundledPayload(std::nullopt);
    outcome = "loaded";
  } catch (const Error& error) {
    outcome = error.description();
  }
  std::filesystem::current_path(here);
  EXPECT_EQ(outcome, "安装配置缺失，请从官网下载新版安装器。");
  // Given the folder explicitly, the very same file loads, so the refusal was due to the absent
  // location alone.
  EXPECT_EQ(loadBundledPayload(dir.path()), valid());
}

}  // namespace
}  // namespace zolta
