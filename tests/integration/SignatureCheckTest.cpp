#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "install/SignatureCheck.h"
#include "platform/BundleTree.h"
#include "platform/CmsSignature.h"
#include "platform/CodeResources.h"
#include "platform/CodeSignature.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "support/BundleFixture.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using test::BundleSpec;
using test::makeBundle;
using test::makeSignedBundle;
using test::signWithTool;
using test::TempDir;
using test::testSigner;
using test::writeFile;

const Error codesignFailure = toolFailure("codesign");
const Error spctlFailure = toolFailure("spctl");

// The error a call throws; the test fails when it throws none or something else.
Error errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "unexpected exception: " << other.what();
    return failure("");
  }
  ADD_FAILURE() << "no error thrown";
  return failure("");
}

std::string in(const std::string& bundle, const std::string& relative) {
  return bundle + "/" + relative;
}

void replaceLink(const std::string& path, const std::string& target) {
  fs::remove(path);
  fs::create_symlink(target, path);
}

TEST(SignatureCheck, VendorSignedClientPassesTheCheckAndTheAssessment) {
  TempDir dir;
  std::string bundle = makeSignedBundle(dir.path(), BundleSpec{.payloadBytes = 3 * 1024 * 1024});
  EXPECT_NO_THROW(verifyApplication(bundle));
  EXPECT_NO_THROW(verifyApplication(bundle, zoltaTeam));
  EXPECT_NO_THROW(assessExecution(bundle));
}

// One change to a correctly signed bundle each; every one is refused as codesign would refuse it.
struct Tampering {
  const char* name;
  const char* reason;  // a part of the library's refusal text
  std::function<void(const std::string& bundle, const std::string& outside)> change;
};

void PrintTo(const Tampering& tampering, std::ostream* out) {
  *out << tampering.name;
}

class TamperedBundle : public testing::TestWithParam<Tampering> {};

TEST_P(TamperedBundle, FailsTheCheckWithTheToolFailureForCodesign) {
  TempDir dir;
  std::string bundle = makeSignedBundle(dir.path());
  std::string outside = dir / "outside";
  fs::create_directory(outside);
  GetParam().change(bundle, outside);
  EXPECT_EQ(errorOf([&] { verifyApplication(bundle); }), codesignFailure);
  // The refusal comes from the rule the change breaks, not from some other fault of the fixture.
  try {
    verifyBundleSignature(bundle, {std::string(zoltaIdentifier), std::string(zoltaTeam)},
                          zoltaTrustAnchorsPem);
  } catch (const std::exception& refusal) {
    EXPECT_NE(std::string(refusal.what()).find(GetParam().reason), std::string::npos) << refusal.what();
  }
}

// The shortcut of a later check of the same objects (the assessment of the staged tree, the check of the
// copy moved out of staging): a change made after the earlier check is still caught by both.
TEST_P(TamperedBundle, IsCaughtByALaterCheckOfTheMovedObjects) {
  TempDir dir;
  std::string bundle = makeSignedBundle(dir.path());
  std::string outside = dir / "outside";
  fs::create_directory(outside);
  test::waitForTheNextFileSystemTick();  // the bundle's stamps are then older than the check
  const CheckedTree earlier = verifyApplication(bundle);
  fs::create_directory(dir / "moved");
  const std::string moved = dir / "moved/ZoltaNext.app";
  fs::rename(bundle, moved);
  GetParam().change(moved, outside);
  EXPECT_EQ(errorOf([&] { verifyApplication(moved, &earlier); }), codesignFailure);
  EXPECT_EQ(errorOf([&] { assessExecution(moved, &earlier); }), spctlFailure);
}

TEST(SignatureCheck, ALaterCheckOfTheUnchangedMovedObjectsReadsNoContents) {
  TempDir dir;
  std::string bundle = makeSignedBundle(dir.path());
  test::waitForTheNextFileSystemTick();
  const CheckedTree earlier = verifyApplication(bundle);
  fs::create_directory(dir / "moved");
  const std::string moved = dir / "moved/ZoltaNext.app";
  fs::rename(bundle, moved);
  EXPECT_NO_THROW(verifyApplication(moved, &earlier));
  EXPECT_NO_THROW(assessExecution(moved, &earlier));
  // A record of the earlier check that is wrong in one digest shows whether the contents were read again,
  // and whether the tree was compared with its record again: a tree the check matched is not.
  CheckedTree doctored = earlier;
  doctored.entries["Contents/Resources/readme.txt"].sha256 = std::string(64, '0');
  EXPECT_NO_THROW(verifyApplication(moved, &doctored));
  doctored.matchesItsRecords = false;
  EXPECT_EQ(errorOf([&] { verifyApplication(moved, &doctored); }), codesignFailure);
  // A real copy has objects of its own: it is read in full, and the wrong digest does not matter.
  fs::copy(moved, dir / "ZoltaNext.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  EXPECT_NO_THROW(verifyApplication(dir / "ZoltaNext.app", &doctored));
}

const Tampering tamperings[] = {
    {"ByteOfAFile", "readme.txt differs",
     [](const std::string& b, const std::string&) {
       std::string text = test::readFileText(in(b, "Contents/Resources/readme.txt"));
       text[0] ^= 1;
       writeFile(in(b, "Contents/Resources/readme.txt"), text);
     }},
    {"ByteOfTheMainExecutable", "ZoltaNext differs",
     [](const std::string& b, const std::string&) {
       std::string program = test::readFileText(in(b, "Contents/MacOS/ZoltaNext"));
       program[program.size() / 2] ^= 0x40;
       writeFile(in(b, "Contents/MacOS/ZoltaNext"), program, 0755);
     }},
    {"AddedFile", "Resources/x is not signed",
     [](const std::string& b, const std::string&) { writeFile(in(b, "Contents/Resources/x"), "x"); }},
    {"AddedFileBesideContents", "extra is not signed",
     [](const std::string& b, const std::string&) { writeFile(in(b, "extra"), ""); }},
    {"AddedFolder", "Contents/New is not signed",
     [](const std::string& b, const std::string&) { fs::create_directory(in(b, "Contents/New")); }},
    {"RemovedFile", "readme.txt is missing",
     [](const std::string& b, const std::string&) { fs::remove(in(b, "Contents/Resources/readme.txt")); }},
    {"RemovedRequiredComponent", "transcription-gateway.mjs is missing",
     [](const std::string& b, const std::string&) { fs::remove(in(b, test::requiredComponentPath)); }},
    {"ExecutableBitCleared", "ZoltaNext differs",
     [](const std::string& b, const std::string&) {
       ::chmod(in(b, "Contents/MacOS/ZoltaNext").c_str(), 0644);
     }},
    {"ExecutableBitSet", "readme.txt differs",
     [](const std::string& b, const std::string&) {
       ::chmod(in(b, "Contents/Resources/readme.txt").c_str(), 0744);
     }},
    {"LinkTarget", "current differs",
     [](const std::string& b, const std::string&) {
       replaceLink(in(b, "Contents/Resources/current"), "bin/helper");
     }},
    {"LinkLeavingTheBundle", "current differs",
     [](const std::string& b, const std::string& outside) {
       replaceLink(in(b, "Contents/Resources/current"), outside + "/readme.txt");
     }},
    {"LinkReplacedByItsTarget", "current differs",
     [](const std::string& b, const std::string&) {
       fs::remove(in(b, "Contents/Resources/current"));
       fs::copy_file(in(b, "Contents/Resources/readme.txt"), in(b, "Contents/Resources/current"));
     }},
    {"FolderReplacedByALinkToACopy", "Resources/bin differs",
     [](const std::string& b, const std::string& outside) {
       fs::copy(in(b, "Contents/Resources/bin"), outside + "/bin", fs::copy_options::recursive);
       fs::remove_all(in(b, "Contents/Resources/bin"));
       fs::create_symlink(outside + "/bin", in(b, "Contents/Resources/bin"));
     }},
    {"FifoAdded", "pipe is neither",
     [](const std::string& b, const std::string&) {
       ::mkfifo(in(b, "Contents/Resources/pipe").c_str(), 0644);
     }},
    {"InfoPlistIdentifierEdited", "Info.plist names another identifier",
     [](const std::string& b, const std::string&) {
       std::string plist = test::readFileText(in(b, "Contents/Info.plist"));
       plist.replace(plist.find(std::string(zoltaIdentifier)), zoltaIdentifier.size(), "com.zolta.test.evil");
       writeFile(in(b, "Contents/Info.plist"), plist);
     }},
    {"CodeResourcesEdited", "signature does not match",
     [](const std::string& b, const std::string&) {
       std::string path = in(b, "Contents/_CodeSignature/CodeResources");
       writeFile(path, test::readFileText(path) + " ");
     }},
    {"CodeSignatureGarbage", "not a CMS structure",
     [](const std::string& b, const std::string&) {
       writeFile(in(b, "Contents/_CodeSignature/CodeSignature"), "0\x82junk");
     }},
    {"CodeSignatureMissing", "CodeSignature: No such file",
     [](const std::string& b, const std::string&) {
       fs::remove(in(b, "Contents/_CodeSignature/CodeSignature"));
     }},
    {"CodeResourcesMissing", "CodeResources: No such file",
     [](const std::string& b, const std::string&) {
       fs::remove(in(b, "Contents/_CodeSignature/CodeResources"));
     }},
    {"SignatureFolderMissing", "CodeResources: No such file",
     [](const std::string& b, const std::string&) { fs::remove_all(in(b, "Contents/_CodeSignature")); }},
    {"CodeResourcesIsALink", "CodeResources is a symbolic link",
     [](const std::string& b, const std::string& outside) {
       fs::rename(in(b, "Contents/_CodeSignature/CodeResources"), outside + "/CodeResources");
       fs::create_symlink(outside + "/CodeResources", in(b, "Contents/_CodeSignature/CodeResources"));
     }},
    {"CodeSignatureIsALink", "CodeSignature is a symbolic link",
     [](const std::string& b, const std::string& outside) {
       fs::rename(in(b, "Contents/_CodeSignature/CodeSignature"), outside + "/CodeSignature");
       fs::create_symlink(outside + "/CodeSignature", in(b, "Contents/_CodeSignature/CodeSignature"));
     }},
    {"SignatureFolderIsALink", "Not a directory",
     [](const std::string& b, const std::string& outside) {
       fs::rename(in(b, "Contents/_CodeSignature"), outside + "/_CodeSignature");
       fs::create_symlink(outside + "/_CodeSignature", in(b, "Contents/_CodeSignature"));
     }},
    {"ContentsIsALink", "Not a directory",
     [](const std::string& b, const std::string& outside) {
       fs::rename(in(b, "Contents"), outside + "/Contents");
       fs::create_symlink(outside + "/Contents", in(b, "Contents"));
     }},
    {"ExtraFileInTheSignatureFolder", "must hold CodeResources and CodeSignature only",
     [](const std::string& b, const std::string&) { writeFile(in(b, "Contents/_CodeSignature/notes"), ""); }},
    {"HugeCodeResources", "larger than allowed",
     [](const std::string& b, const std::string&) {
       std::string path = in(b, "Contents/_CodeSignature/CodeResources");
       fs::resize_file(path, defaultResourceLimits.recordBytes + 1);
     }},
    {"BundleMissing", "No such file", [](const std::string& b, const std::string&) { fs::remove_all(b); }},
};

INSTANTIATE_TEST_SUITE_P(OneChange, TamperedBundle, testing::ValuesIn(tamperings),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Bundles that were signed, but not as the installer requires.
struct SigningCase {
  const char* name;
  std::string plistIdentifier;
  test::TestSigner signer;
  std::optional<std::string> signedIdentifier;
};

void PrintTo(const SigningCase& signing, std::ostream* out) {
  *out << signing.name;
}

class RefusedSigning : public testing::TestWithParam<SigningCase> {};

TEST_P(RefusedSigning, FailsTheCheckWithTheToolFailureForCodesign) {
  TempDir dir;
  std::string bundle = dir / "ZoltaNext.app";
  makeBundle(bundle, BundleSpec{.identifier = GetParam().plistIdentifier});
  signWithTool(bundle, GetParam().signer, GetParam().signedIdentifier);
  EXPECT_EQ(errorOf([&] { verifyApplication(bundle); }), codesignFailure);
}

const std::string client(zoltaIdentifier);
const SigningCase signingCases[] = {
    {"AnotherTeam", client, testSigner("other-team-leaf"), std::nullopt},
    {"AnotherIdentifier", "com.zolta.test.other", testSigner("leaf"), std::nullopt},
    {"InfoPlistDiffersFromTheSignedIdentifier", "com.zolta.test.other", testSigner("leaf"), client},
    {"SignedIdentifierDiffersFromInfoPlist", client, testSigner("leaf"), "com.zolta.test.other"},
    {"AdHoc", client, testSigner("adhoc"), std::nullopt},
    {"LeafWithoutCodeSigningUsage", client, testSigner("noeku-leaf"), std::nullopt},
    {"ChainWithoutItsIntermediate",
     client,
     {test::testPki("leaf.pem"), test::testPki("leaf.key")},
     std::nullopt},
    {"RootSignedDirectly",
     client,
     {test::testPki("signing-root.pem"), test::testPki("signing-root.key")},
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Signers, RefusedSigning, testing::ValuesIn(signingCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(SignatureCheck, UnsignedBundleFails) {
  TempDir dir;
  std::string bundle = dir / "ZoltaNext.app";
  makeBundle(bundle);
  EXPECT_EQ(errorOf([&] { verifyApplication(bundle); }), codesignFailure);
  EXPECT_EQ(errorOf([&] { assessExecution(bundle); }), spctlFailure);
}

TEST(SignatureCheck, TheManifestTeamReplacesTheBuiltInTeam) {
  TempDir dir;
  std::string bundle = dir / "ZoltaNext.app";
  makeBundle(bundle);
  signWithTool(bundle, testSigner("other-team-leaf"));
  EXPECT_NO_THROW(verifyApplication(bundle, "ZOTHERTEAM"));
  EXPECT_EQ(errorOf([&] { verifyApplication(bundle, zoltaTeam); }), codesignFailure);
}

// A later check of unchanged objects takes the tree from the earlier one, not what the signature must meet:
// each check holds the signature to its own team, identifier and dates.
TEST(SignatureCheck, ALaterCheckOfTheSameObjectsHoldsTheSignatureToItsOwnDemands) {
  struct Case {
    const char* name;
    const char* signer;
    std::string identifier;
    SignatureRequirement first;
    std::function<void(const std::string&, const CheckedTree&)> later;
  };
  const SignatureRequirement anyone{std::nullopt, std::nullopt};
  const Case cases[] = {
      {"another team", "other-team-leaf", std::string(zoltaIdentifier), anyone,
       [](const std::string& b, const CheckedTree& earlier) {
         EXPECT_EQ(errorOf([&] { verifyApplication(b, &earlier); }), codesignFailure);
         EXPECT_EQ(errorOf([&] { verifyApplicationAgain(b, earlier); }), codesignFailure);
       }},
      {"another identifier", "leaf", "com.zolta.test.other", anyone,
       [](const std::string& b, const CheckedTree& earlier) {
         EXPECT_EQ(errorOf([&] { verifyApplication(b, &earlier); }), codesignFailure);
         EXPECT_EQ(errorOf([&] { verifyApplicationAgain(b, earlier); }), codesignFailure);
       }},
      {"an expired certificate", "expired-leaf", std::string(zoltaIdentifier), anyone,
       [](const std::string& b, const CheckedTree& earlier) {
         EXPECT_NO_THROW(verifyApplication(b, &earlier));
         EXPECT_EQ(errorOf([&] { assessExecution(b, &earlier); }), spctlFailure);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string bundle = dir / "ZoltaNext.app";
    makeBundle(bundle, BundleSpec{.identifier = c.identifier});
    signWithTool(bundle, testSigner(c.signer));
    test::waitForTheNextFileSystemTick();  // the shortcut applies: every stamp is older than the check
    const CheckedTree earlier = verifyBundleSignature(bundle, c.first, zoltaTrustAnchorsPem);
    ASSERT_TRUE(earlier.matchesItsRecords);
    c.later(bundle, earlier);
  }
}

TEST(SignatureCheck, ExpiredCertificateStillVerifiesButFailsTheAssessment) {
  TempDir dir;
  std::string bundle = dir / "ZoltaNext.app";
  makeBundle(bundle);
  signWithTool(bundle, testSigner("expired-leaf"));
  EXPECT_NO_THROW(verifyApplication(bundle));
  EXPECT_EQ(errorOf([&] { assessExecution(bundle); }), spctlFailure);
}

// Bundles whose signature holds but whose main executable cannot run.
TEST(SignatureCheck, AssessmentDemandsAnExecutableMainProgram) {
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> breakages{
      {"not executable",
       [](const std::string& b) { ::chmod(in(b, "Contents/MacOS/ZoltaNext").c_str(), 0644); }},
      {"missing", [](const std::string& b) { fs::remove(in(b, "Contents/MacOS/ZoltaNext")); }},
      {"a link",
       [](const std::string& b) {
         replaceLink(in(b, "Contents/MacOS/ZoltaNext"), "../Resources/bin/helper");
       }},
      {"a folder",
       [](const std::string& b) {
         fs::remove(in(b, "Contents/MacOS/ZoltaNext"));
         fs::create_directory(in(b, "Contents/MacOS/ZoltaNext"));
       }},
  };
  for (const auto& [name, breakage] : breakages) {
    TempDir dir;
    std::string bundle = dir / "ZoltaNext.app";
    makeBundle(bundle);
    breakage(bundle);
    signWithTool(bundle);
    EXPECT_NO_THROW(verifyApplication(bundle)) << name;
    EXPECT_EQ(errorOf([&] { assessExecution(bundle); }), spctlFailure) << name;
  }
}

// A record that lists a link leaving the bundle, signed with the vendor's key: the signature is genuine, the
// link is still refused.
TEST(SignatureCheck, SignedLinkLeavingTheBundleFails) {
  TempDir dir;
  std::string bundle = dir / "ZoltaNext.app";
  makeBundle(bundle);
  fs::create_symlink("../../../outside", in(bundle, "Contents/Resources/escape"));
  EXPECT_THROW(signWithTool(bundle), std::runtime_error) << "the vendor's tool refuses to sign it";
  CodeResources record{std::string(zoltaIdentifier), scanBundleTree(bundle).entries};
  std::string resources = serializeCodeResources(record);
  std::string signature =
      signDetached(resources, readFile(test::testPki("leaf-chain.pem")), readFile(test::testPki("leaf.key")));
  fs::create_directory(in(bundle, "Contents/_CodeSignature"));
  writeFile(in(bundle, "Contents/_CodeSignature/CodeResources"), resources);
  writeFile(in(bundle, "Contents/_CodeSignature/CodeSignature"), signature);
  EXPECT_EQ(errorOf([&] { verifyApplication(bundle); }), codesignFailure);
}

class NestedBundle : public testing::Test {
 protected:
  void SetUp() override {
    makeBundle(outer);
    fs::create_directories(in(outer, "Contents/Helpers"));
    makeBundle(inner, BundleSpec{.identifier = "com.zolta.test.helper", .requiredComponent = false});
  }
  void signBoth(const test::TestSigner& innerSigner = testSigner("leaf")) {
    signWithTool(inner, innerSigner);
    signWithTool(outer);
  }

  TempDir dir;
  std::string outer = dir / "ZoltaNext.app";
  std::string inner = outer + "/Contents/Helpers/Helper.app";
};

TEST_F(NestedBundle, SignedInsideOutVerifies) {
  signBoth();
  EXPECT_NO_THROW(verifyApplication(outer));
  EXPECT_NO_THROW(assessExecution(outer));
}

TEST_F(NestedBundle, TamperedNestedBundleFailsEvenWhenTheOuterSignatureCoversIt) {
  signBoth();
  writeFile(in(inner, "Contents/Resources/readme.txt"), "changed\n");
  EXPECT_EQ(errorOf([&] { verifyApplication(outer); }), codesignFailure);
  signWithTool(outer);  // the outer signature now covers the change; the nested one does not
  EXPECT_EQ(errorOf([&] { verifyApplication(outer); }), codesignFailure);
}

TEST_F(NestedBundle, NestedBundleOfAnotherTeamFails) {
  signBoth(testSigner("other-team-leaf"));
  EXPECT_EQ(errorOf([&] { verifyApplication(outer); }), codesignFailure);
}

TEST_F(NestedBundle, NestedSignatureFolderWithoutItsFilesFails) {
  signBoth();
  fs::remove(in(inner, "Contents/_CodeSignature/CodeSignature"));
  signWithTool(outer);
  EXPECT_EQ(errorOf([&] { verifyApplication(outer); }), codesignFailure);
}

// The special file must be refused without being opened: opening a FIFO for reading would block forever.
TEST(SignatureCheck, SigningRefusesSpecialFiles) {
  TempDir dir;
  std::string bundle = dir / "ZoltaNext.app";
  makeBundle(bundle);
  ::mkfifo(in(bundle, "Contents/Resources/pipe").c_str(), 0644);
  EXPECT_THROW(signWithTool(bundle), std::runtime_error);
}

}  // namespace
}  // namespace zolta
