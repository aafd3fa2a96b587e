// The vendor's release command, run as the vendor runs it, on bundles built and signed by the test PKI.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "payload/Digest.h"
#include "payload/Payload.h"
#include "support/BundleFixture.h"
#include "support/Release.h"
#include "support/TestSupport.h"

namespace zolta::test {
namespace {

namespace fs = std::filesystem;

// Above the manifest's smallest image, and incompressible.
constexpr std::size_t payloadBytes = 1'200'000;

// Runs the tool with its three required options and appends the extra ones after them. By default
// no signing options are passed, so the application must already carry its signature. The result
// comes back unchecked: each caller looks at the status itself. No environment can be given here,
// so tests that set SOURCE_DATE_EPOCH call runProgram directly.
ProcessResult release(const std::string& app, const std::string& out,
                      const std::vector<std::string>& more = {},
                      const std::string& urlBase = releaseUrlBase) {
  std::vector<std::string> arguments{"--app", app, "--url-base", urlBase, "--out", out};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return runProgram(stageBin("zolta-release"), arguments);
}

// Hands over the signer's chain file rather than the leaf certificate alone, since the tool
// refuses an identity that lacks its intermediate.
std::vector<std::string> signingWith(const std::string& signer) {
  TestSigner identity = testSigner(signer);
  return {"--identity", identity.chain, "--key", identity.key};
}

// Every file of a release, the object store's included, in name order.
std::vector<std::string> releaseFiles(const std::string& out) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    // Paths are kept relative to the release folder so that lists from two different folders can
    // be compared directly. Folders themselves are skipped, so an empty one would not show.
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), out));
  }
  // Directory iteration has no specified order, so two equal releases could list differently
  // without the sort.
  std::sort(files.begin(), files.end());
  return files;
}

// The same bundle gives the same bytes: made again from the bundle it signed, and from a copy of it whose
// every object was written anew elsewhere (other times, other inodes, another folder order).
TEST(ReleaseTool, TheSameBundleGivesIdenticalBytes) {
  TempDir dir;
  std::string app = dir.path() + "/a/ZoltaNext.app";
  fs::create_directories(dir.path() + "/a");
  makeBundle(app, BundleSpec{.payloadBytes = payloadBytes});

  // The bundle starts unsigned, and this run signs it in place. The later two runs build on that:
  // the second is given the signed bundle again, and the third a copy of it.
  ProcessResult first = release(app, dir.path() + "/first", signingWith("leaf"));
  ASSERT_EQ(first.status, 0) << first.err;
  ProcessResult again = release(app, dir.path() + "/again", signingWith("leaf"));
  ASSERT_EQ(again.status, 0) << again.err;
  fs::create_directories(dir.path() + "/b");
  // Only modes are preserved, so the copy gets new times. Because /b exists already, the copy
  // lands as /b/ZoltaNext.app and keeps the one name the tool accepts.
  ASSERT_EQ(runProgram("/bin/cp", {"-R", "--preserve=mode", app, dir.path() + "/b/"}).status, 0);
  // No signing options here: the run succeeds only on the signature that the first run left in the
  // bundle and cp carried over.
  ProcessResult copy = release(dir.path() + "/b/ZoltaNext.app", dir.path() + "/copy");
  ASSERT_EQ(copy.status, 0) << copy.err;

  const auto expected = releaseFiles(dir.path() + "/first");
  for (const std::string& out : {dir.path() + "/again", dir.path() + "/copy"}) {
    // The lists must match before contents are compared. This catches an extra file as well as a
    // missing one, and the loop below then opens only files that both releases have.
    ASSERT_EQ(releaseFiles(out), expected) << out;
    for (const std::string& file : expected)
      EXPECT_EQ(digest(out + "/" + file), digest(dir.path() + "/first/" + file)) << out << "/" << file;
  }
  // What it wrote is what it says, and nothing of its work is left beside it.
  Payload payload = Payload::decode(readFileText(dir.path() + "/first/payload.json"));
  // The published address is the URL base followed by the image's name. On disk the same image
  // lies under files/, so the base stands for that folder.
  EXPECT_EQ(payload.url, std::string(releaseUrlBase) + "/ZoltaNext.dmg");
  EXPECT_EQ(payload.bytes,
            static_cast<std::int64_t>(fs::file_size(dir.path() + "/first/files/ZoltaNext.dmg")));
  EXPECT_NO_THROW(payload.validate());
  EXPECT_TRUE(payload.treeUsable());
  EXPECT_TRUE(fs::exists(dir.path() + "/first/files/ZoltaNext.tree2"));
  // Only the top level is listed, hidden names included, so a leftover work file or folder there
  // would make the comparison fail.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path() + "/first"))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"files", "payload.json"}));
}

// Signing is reproducible too: one unsigned application, copied twice and released from each copy with the
// same key at the same SOURCE_DATE_EPOCH, gives the same bytes, its signature included.
TEST(ReleaseTool, SigningTheSameUnsignedAppGivesIdenticalBytes) {
  TempDir dir;
  fs::create_directories(dir.path() + "/unsigned");
  makeBundle(dir.path() + "/unsigned/ZoltaNext.app", BundleSpec{.payloadBytes = payloadBytes});
  // The same fixed time goes to both runs; without it, the time of signing could make the two
  // signatures differ.
  const std::map<std::string, std::string> epoch{{"SOURCE_DATE_EPOCH", "1700000000"}};
  // Each copy is taken while the application is still unsigned and then signed by its own run, so
  // equal bytes come from signing twice and not from one signature being reused.
  for (const char* copy : {"one", "two"}) {
    fs::create_directories(dir.path() + "/" + copy);
    ASSERT_EQ(runProgram("/bin/cp", {"-R", "--preserve=mode", dir.path() + "/unsigned/ZoltaNext.app",
                                     dir.path() + "/" + copy + "/"})
                  .status,
              0);
    ProcessResult made = runProgram(stageBin("zolta-release"),
                                    {"--app", dir.path() + "/" + copy + "/ZoltaNext.app", "--url-base",
                                     releaseUrlBase, "--out", dir.path() + "/" + copy + "/out", "--identity",
                                     testSigner("leaf").chain, "--key", testSigner("leaf").key},
                                    epoch);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  const auto expected = releaseFiles(dir.path() + "/one/out");
  ASSERT_EQ(releaseFiles(dir.path() + "/two/out"), expected);
  for (const std::string& file : expected)
    EXPECT_EQ(digest(dir.path() + "/two/out/" + file), digest(dir.path() + "/one/out/" + file)) << file;
  // The signature is written into the application and not under out, so the file comparison above
  // does not read it directly.
  EXPECT_EQ(digest(dir.path() + "/two/ZoltaNext.app/Contents/_CodeSignature/CodeSignature"),
            digest(dir.path() + "/one/ZoltaNext.app/Contents/_CodeSignature/CodeSignature"));
}

// Releases the installer would refuse are refused before anything is published, naming the rule and where.
TEST(ReleaseTool, RefusesAReleaseTheInstallerWouldRefuse) {
  struct Case {
    const char* name;
    // Runs after signing, so an edit made here leaves the bundle out of step with its signature.
    std::function<void(const std::string& app)> change;  // applied to a signed bundle
    std::vector<std::string> options;
    std::string urlBase;
    std::string reason;
  };
  const auto unchanged = [](const std::string&) {};
  // Cases with empty options are judged on the signature the bundle already has. The one without
  // its required component passes signing options, and the reason expected is the component's
  // rule, not the signature check that the other two altered bundles meet.
  const std::vector<Case> cases{
      {"unsigned",
       [](const std::string& app) { fs::remove_all(app + "/Contents/_CodeSignature"); },
       {},
       releaseUrlBase,
       "ZoltaNext.app: the signature check"},
      {"changed after signing",
       [](const std::string& app) { writeFile(app + "/Contents/Resources/readme.txt", "changed\n"); },
       {},
       releaseUrlBase,
       "readme.txt differs from the signed one"},
      {"another team", unchanged, signingWith("other-team-leaf"), releaseUrlBase, "signed by another team"},
      {"an expired certificate", unchanged, signingWith("expired-leaf"), releaseUrlBase,
       "the execution assessment"},
      {"no required component", [](const std::string& app) { fs::remove(app + "/" + requiredComponentPath); },
       signingWith("leaf"), releaseUrlBase, "the required component"},
      {"another host",
       unchanged,
       {},
       "https://example.com/downloads/files",
       "payload.json: the manifest rules"},
      {"outside the download folder",
       unchanged,
       {},
       "https://localhost/downloads/other",
       "payload.json: the manifest rules"},
      {"plain HTTP", unchanged, {}, "http://localhost/downloads/files", "payload.json: the manifest rules"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Each case has a folder of its own, so what one run leaves behind cannot be taken for
    // another's, and an output made by mistake cannot block the next case.
    std::string folder = dir.path() + "/" + c.name;
    fs::create_directories(folder);
    std::string app = makeSignedBundle(folder, BundleSpec{.payloadBytes = payloadBytes});
    c.change(app);
    ProcessResult result = release(app, folder + "/out", c.options, c.urlBase);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_NE(result.err.find("zolta-release: refused: "), std::string::npos) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.name << ": " << result.err;
    // Nothing published, and nothing of the work left beside it.
    EXPECT_FALSE(fs::exists(folder + "/out")) << c.name;
    // Work left behind is recognised by the output's name between dots: a name such as ".out.1"
    // would match, while "ZoltaNext.app" does not.
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find(".out."), std::string::npos)
          << c.name << ": " << entry.path();
  }
}

// Objects that installs would never give the modes they have are named to the vendor, and the release is
// made all the same.
TEST(ReleaseTool, WarnsOfObjectsWritableByOthersOrWithSetIdBits) {
  TempDir dir;
  fs::create_directories(dir.path() + "/a");
  const std::string app = dir.path() + "/a/ZoltaNext.app";
  makeBundle(app, BundleSpec{.payloadBytes = payloadBytes});
  // Clears group and other write permission first, whatever the umask gave. The whole error output
  // is compared below, so one more writable object would add a warning and fail the test.
  ASSERT_EQ(runProgram("/bin/chmod", {"-R", "go-w", app}).status, 0);
  fs::create_directories(app + "/Contents/Resources/shared");
  writeFile(app + "/Contents/Resources/shared/notes.txt", "n\n");
  writeFile(app + "/Contents/Resources/helper", "#!/bin/sh\n");
  ::chmod((app + "/Contents/Resources/shared").c_str(), 0777);
  ::chmod((app + "/Contents/Resources/shared/notes.txt").c_str(), 0666);
  ::chmod((app + "/Contents/Resources/helper").c_str(), 04755);

  ProcessResult made = release(app, dir.path() + "/out", signingWith("leaf"));
  ASSERT_EQ(made.status, 0) << made.err;
  // The exact text also fixes the order, by path, and one warning for each object. Installed modes
  // depend on the execute bit: 04755 and 0777 become 0755, while 0666 becomes 0644.
  EXPECT_EQ(
      made.err,
      "zolta-release: warning: Contents/Resources/helper has set-id bits (mode 4755; installed copies get "
      "0755): check the build's umask and modes\n"
      "zolta-release: warning: Contents/Resources/shared is writable by group or others (mode 0777; "
      "installed copies get 0755): check the build's umask and modes\n"
      "zolta-release: warning: Contents/Resources/shared/notes.txt is writable by group or others (mode "
      "0666; installed copies get 0644): check the build's umask and modes\n");
}

// A reproducible release (SOURCE_DATE_EPOCH) is refused a key that signs differently each time, naming the
// key's file and the rule, before anything is signed.
TEST(ReleaseTool, AReproducibleReleaseRefusesAnRsaPssKey) {
  TempDir dir;
  const std::string key = dir.path() + "/pss-key.pem";
  // The key is made fresh for this test, so it cannot belong to the leaf certificate passed with
  // it below.
  ASSERT_EQ(runProgram("/usr/bin/openssl",
                       {"genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key})
                .status,
            0);
  fs::create_directories(dir.path() + "/a");
  const std::string app = dir.path() + "/a/ZoltaNext.app";
  makeBundle(app, BundleSpec{.payloadBytes = payloadBytes});
  ProcessResult made = runProgram(stageBin("zolta-release"),
                                  {"--app", app, "--url-base", releaseUrlBase, "--out", dir.path() + "/out",
                                   "--identity", testSigner("leaf").chain, "--key", key},
                                  {{"SOURCE_DATE_EPOCH", "1700000000"}});
  EXPECT_EQ(made.status, 1);
  // The key does not match the certificate either, so finding this text shows that the key's type
  // is reported ahead of the mismatch.
  EXPECT_NE(made.err.find(key + ": keys of type RSA-PSS sign differently each time; reproducible signing "
                                "(SOURCE_DATE_EPOCH set) takes only EC"),
            std::string::npos)
      << made.err;
  // The bundle was made unsigned, so a signature folder here could only come from this run.
  EXPECT_FALSE(fs::exists(app + "/Contents/_CodeSignature"));
  EXPECT_FALSE(fs::exists(dir.path() + "/out"));
}

// Separates the two kinds of failure: status 1 for a well-formed command whose input is refused,
// and status 2 with the usage text for a command line that is itself wrong.
TEST(ReleaseTool, RefusesWhatItCannotMakeAndWrongCommandLines) {
  TempDir dir;
  std::string app = makeSignedBundle(dir.path(), BundleSpec{.payloadBytes = payloadBytes});
  std::string other =
      makeSignedBundle(dir.path(), BundleSpec{.payloadBytes = payloadBytes}, testSigner("leaf"), "Other.app");
  // Makes the output folder exist beforehand, which is enough for the refusal although it holds no
  // release.
  fs::create_directories(dir.path() + "/used/files");

  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string text;
  };
  const std::string base = releaseUrlBase;
  // The output names differ from case to case, so a run that wrongly succeeded could not make a
  // later one fail with "exists already". The usage cases are, in order: no --out, --key without
  // --identity, --out given twice, and an unknown option.
  const std::vector<Case> cases{
      {{"--app", other, "--url-base", base, "--out", dir.path() + "/o1"}, 1, "must be named ZoltaNext.app"},
      {{"--app", app, "--url-base", base, "--out", dir.path() + "/used"}, 1, "exists already"},
      // Already signed by this chain: the signature is kept, but a key of another certificate is still wrong.
      {{"--app", app, "--url-base", base, "--out", dir.path() + "/o6", "--identity", testSigner("leaf").chain,
        "--key", testSigner("other-team-leaf").key},
       1,
       "the private key does not belong to the certificate"},
      {{"--app", app, "--url-base", base}, 2, "usage: zolta-release"},
      {{"--app", app, "--url-base", base, "--out", dir.path() + "/o2", "--key", testSigner("leaf").key},
       2,
       "usage: zolta-release"},
      {{"--app", app, "--url-base", base, "--out", dir.path() + "/o3", "--out", dir.path() + "/o4"},
       2,
       "usage: zolta-release"},
      {{"--app", app, "--url-base", base, "--out", dir.path() + "/o5", "--sign"}, 2, "usage: zolta-release"},
  };
  for (const Case& c : cases) {
    ProcessResult result = runProgram(stageBin("zolta-release"), c.arguments);
    EXPECT_EQ(result.status, c.status) << c.text;
    EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace zolta::test
