/*
 * Runs the zolta-codesign program as a separate process and judges it by its exit status and error
 * text alone. Status 2 stands for a command line it cannot use, 1 for a refusal with a reason, and
 * 0 for a bundle that verifies. The tests that need a bundle build it in a temporary folder of
 * their own, so none depends on another's files or order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/BundleFixture.h"
#include "support/TestSupport.h"

namespace zolta::test {
namespace {

ProcessResult codesign(const std::vector<std::string>& arguments) {
  return runProgram(stageBin("zolta-codesign"), arguments);
}

TEST(CodesignTool, BadCommandLinesPrintTheUsage) {
  // No bundle is made for these names: status 2 instead of 1 shows that the arguments are turned
  // down before a bundle matters. The last case repeats an option that takes one value.
  const std::vector<std::vector<std::string>> commandLines{
      {},
      {"inspect", "X.app"},
      {"verify"},
      {"sign", "X.app"},
      {"sign", "--identity", testPki("leaf-chain.pem"), "X.app"},
      {"verify", "--team"},
      {"verify", "--unknown", "X.app"},
      {"verify", "A.app", "B.app"},
      {"verify", "--team", "A", "--team", "B", "X.app"},
  };
  for (const auto& arguments : commandLines) {
    ProcessResult result = codesign(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("usage: zolta-codesign sign"), std::string::npos);
  }
}

TEST(CodesignTool, VerifiesWhatItSignedAndSaysWhyItRefuses) {
  TempDir dir;
  std::string bundle = makeSignedBundle(dir.path());
  ProcessResult valid =
      codesign({"verify", "--identifier", std::string(zoltaIdentifier), "--team", std::string(zoltaTeam),
                "--anchors", testPki("signing-root.pem"), "--assess", bundle});
  EXPECT_EQ(valid.status, 0) << valid.err;

  struct Refusal {
    std::vector<std::string> arguments;
    std::string reason;
  };
  // Each case departs from the accepted call in one respect, so the reason printed can be tied to
  // it. The last two differ: tls-ca.pem is read but does not lead to the signer, while missing.pem
  // cannot be opened.
  const std::vector<Refusal> refusals{
      {{"verify", "--team", "ZOTHERTEAM", bundle}, "another team"},
      {{"verify", "--identifier", "com.zolta.test.other", bundle}, "another identifier"},
      {{"verify", "--anchors", testPki("tls-ca.pem"), bundle}, "certificate chain not trusted"},
      {{"verify", "--anchors", testPki("missing.pem"), bundle}, "No such file"},
  };
  for (const auto& refusal : refusals) {
    ProcessResult result = codesign(refusal.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(refusal.reason), std::string::npos) << result.err;
  }

  // This must stay last, since the altered file would spoil the bundle for the checks above.
  writeFile(bundle + "/Contents/Resources/readme.txt", "changed\n");
  ProcessResult changed = codesign({"verify", bundle});
  EXPECT_EQ(changed.status, 1);
  EXPECT_NE(changed.err.find("Contents/Resources/readme.txt differs"), std::string::npos) << changed.err;
}

TEST(CodesignTool, SigningRefusesAKeyOfAnotherCertificate) {
  TempDir dir;
  std::string bundle = dir / "ZoltaNext.app";
  makeBundle(bundle);
  ProcessResult result = codesign(
      {"sign", "--identity", testPki("leaf-chain.pem"), "--key", testPki("other-team-leaf.key"), bundle});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("private key does not belong"), std::string::npos) << result.err;
  // makeBundle leaves the bundle unsigned, so a signature folder here could only come from the
  // refused run.
  EXPECT_FALSE(exists(bundle + "/Contents/_CodeSignature"));
}

// Signing files given the other way round are named, both of them, before anything is signed.
TEST(CodesignTool, SigningNamesSwappedIdentityFiles) {
  TempDir dir;
  std::string bundle = dir / "ZoltaNext.app";
  makeBundle(bundle);
  ProcessResult result =
      codesign({"sign", "--identity", testPki("leaf.key"), "--key", testPki("leaf-chain.pem"), bundle});
  EXPECT_EQ(result.status, 1);
  // Compared whole, not searched, so extra output fails too.
  EXPECT_EQ(result.err,
            "zolta-codesign: refused: " + bundle + ": --identity " + testPki("leaf.key") + ", --key " +
                testPki("leaf-chain.pem") +
                ": the two look swapped: --identity takes the certificate chain (leaf first), --key "
                "the leaf's private key\n");
  EXPECT_FALSE(exists(bundle + "/Contents/_CodeSignature"));
}

}  // namespace
}  // namespace zolta::test
