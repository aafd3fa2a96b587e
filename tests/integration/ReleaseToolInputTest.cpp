// The vendor's release command meeting bad inputs: each is refused before anything is signed or built, the
// message names the file or option and the rule, the exit status says what kind of failure it was, and the
// application is left exactly as it was. Then the command line a CI job relies on.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BuildVersion.h"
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

// Everything of a tree that a release could change: each object's name, type, mode, link text and contents.
std::string treeDigest(const std::string& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path();
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    // By the prefix: fs::relative resolves every component of both paths, for each of the objects.
    std::string line = path.substr(root.size() + 1) + " " + std::to_string(status.st_mode);
    if (S_ISLNK(status.st_mode)) line += " -> " + fs::read_symlink(path).string();
    if (S_ISREG(status.st_mode) && status.st_size < 100'000'000) line += " " + digest(path);
    if (S_ISREG(status.st_mode)) line += " " + std::to_string(status.st_size);
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// One run of zolta-release on a fresh unsigned application, signed with the team's leaf unless a case
// changes that.
struct ReleaseRun {
  std::string dir;
  std::string app;   // as given to --app
  std::string tree;  // the folder whose tree must be left as it was
  std::string urlBase = releaseUrlBase;
  std::vector<std::string> signing;
  std::vector<std::string> more;
};

std::vector<std::string> signingWith(const std::string& signer) {
  TestSigner identity = testSigner(signer);
  return {"--identity", identity.chain, "--key", identity.key};
}

// A file of the application, made by a case.
void addFile(const ReleaseRun& run, const std::string& name, const std::string& content = "x\n") {
  writeFile(run.app + "/Contents/Resources/" + name, content);
}

void addLink(const ReleaseRun& run, const std::string& name, const std::string& target) {
  ASSERT_EQ(::symlink(target.c_str(), (run.app + "/Contents/Resources/" + name).c_str()), 0);
}

// An earlier release's application for --previous, in a folder of its own.
std::string earlierApp(const ReleaseRun& run, const std::string& folder, const TestSigner& signer) {
  fs::create_directories(run.dir + "/" + folder);
  return makeSignedBundle(run.dir + "/" + folder, BundleSpec{.version = "0.9"}, signer);
}

struct BadInput {
  const char* name;
  std::function<void(ReleaseRun&)> prepare;
  int status;
  std::vector<std::string> said;  // each in the message, after "zolta-release: refused: " or "error: "
  // A bundle of 100,000 objects: some 15 s in the normal build, six minutes under the sanitizers, where the
  // normal build's run is left to cover it.
  bool large = false;
};

void PrintTo(const BadInput& input, std::ostream* out) {
  *out << input.name;
}

const std::vector<BadInput> badInputs{
    {"NewlineInAName",
     [](ReleaseRun& run) { addFile(run, "two\nlines.txt"); },
     1,
     {"Contents/Resources/two\\nlines.txt", "line break", "增量安装包目录无效。"}},
    {"PrecomposedAndDecomposedTwins",
     [](ReleaseRun& run) {
       addFile(run, "caf\xc3\xa9.txt");
       addFile(run, "cafe\xcc\x81.txt");
     },
     1,
     {"Contents/Resources/caf\xc3\xa9.txt", "Contents/Resources/cafe\xcc\x81.txt", "normalizing volume",
      "增量安装包包含无效路径。"}},
    {"TwinsByLetterCase",
     [](ReleaseRun& run) { addFile(run, "README.txt"); },
     1,
     {"Contents/Resources/readme.txt and Contents/Resources/README.txt", "增量安装包包含无效路径。"}},
    {"NameNotUtf8",
     [](ReleaseRun& run) { addFile(run, "bad\xff.txt"); },
     1,
     {"Contents/Resources/bad\xef\xbf\xbd.txt: the name is not valid UTF-8"}},
    {"LinkLeavingTheBundle",
     [](ReleaseRun& run) { addLink(run, "up", "../../../.."); },
     1,
     {"Contents/Resources/up -> ../../../..: leaves the bundle", "inside the bundle"}},
    {"AbsoluteLink",
     [](ReleaseRun& run) { addLink(run, "passwd", "/etc/passwd"); },
     1,
     {"Contents/Resources/passwd -> /etc/passwd: absolute link"}},
    {"Fifo",
     [](ReleaseRun& run) { ASSERT_EQ(::mkfifo((run.app + "/Contents/Resources/pipe").c_str(), 0644), 0); },
     1,
     {"--app ", "Contents/Resources/pipe is neither a file, a folder nor a link"}},
    {"FileAboveTheTreeLimit",
     [](ReleaseRun& run) {
       // Sparse: the size is what the limit reads, and no block is written.
       fs::resize_file(run.app + "/Contents/Resources/readme.txt", 12'000'000'000);
     },
     1,
     {"Contents/Resources/readme.txt: 12,000,000,000 bytes, above the tree's limit of 11,999,999,999",
      "--no-tree"}},
    {"MoreObjectsThanTheZipLists",
     [](ReleaseRun& run) {
       const std::string folder = run.app + "/Contents/Resources/many";
       fs::create_directory(folder);
       for (int i = 0; i < 100'000; ++i) writeFile(folder + "/" + std::to_string(i), "");
     },
     1,
     {"entries for the incremental zip, above the installer's limit of 100,000", "增量安装包目录无效。"},
     true},
    {"PlainHttpUrlBase",
     [](ReleaseRun& run) { run.urlBase = "http://localhost/downloads/files"; },
     1,
     {"--url-base http://localhost/downloads/files: payload.json: the manifest rules", "安装配置无效"}},
    {"UrlBaseOfAnotherHost",
     [](ReleaseRun& run) { run.urlBase = "https://example.com/downloads/files"; },
     1,
     {"--url-base https://example.com/downloads/files", "the download host localhost"}},
    {"KeyAndCertificateSwapped",
     [](ReleaseRun& run) {
       run.signing = {"--identity", testPki("leaf.key"), "--key", testPki("leaf-chain.pem")};
     },
     1,
     {"--identity " + testPki("leaf.key"), "swapped"}},
    {"LeafWithoutItsIntermediate",
     [](ReleaseRun& run) {
       run.signing = {"--identity", testPki("leaf.pem"), "--key", testPki("leaf.key")};
     },
     1,
     {"--identity " + testPki("leaf.pem"), "must hold the intermediate"}},
    {"IdentityOfAnotherTeam",
     [](ReleaseRun& run) { run.signing = signingWith("other-team-leaf"); },
     1,
     {"--identity " + testSigner("other-team-leaf").chain + ": signed by another team"}},
    {"ExpiredIdentity",
     [](ReleaseRun& run) { run.signing = signingWith("expired-leaf"); },
     1,
     {"--identity " + testSigner("expired-leaf").chain, "expired", "execution assessment"}},
    {"KeyOfAnotherCertificate",
     [](ReleaseRun& run) {
       run.signing = {"--identity", testSigner("leaf").chain, "--key", testSigner("other-team-leaf").key};
     },
     1,
     {"--key " + testSigner("other-team-leaf").key, "the private key does not belong to the certificate"}},
    {"MissingKeyFile",
     [](ReleaseRun& run) {
       run.signing = {"--identity", testSigner("leaf").chain, "--key", run.dir + "/none.key"};
     },
     1,
     {"No such file or directory", "/none.key"}},
    {"PreviousIsAReleaseFolder",
     [](ReleaseRun& run) {
       fs::create_directories(run.dir + "/last/files");
       writeFile(run.dir + "/last/payload.json", "{}\n");
       run.more = {"--previous", run.dir + "/last"};
     },
     1,
     {"--previous ", "/last: a release folder", "the signed ZoltaNext.app"}},
    {"PreviousIsUnsigned",
     [](ReleaseRun& run) {
       fs::create_directories(run.dir + "/unsigned");
       makeBundle(run.dir + "/unsigned/ZoltaNext.app");
       run.more = {"--previous", run.dir + "/unsigned/ZoltaNext.app"};
     },
     1,
     {"--previous ", "/unsigned/ZoltaNext.app: not a signed bundle"}},
    {"PreviousIsTheAppItself",
     [](ReleaseRun& run) {
       run.more = {"--previous", run.app};
     },
     1,
     {"--previous " + std::string(), "the application being released"}},
    {"PreviousOfAnotherTeam",
     [](ReleaseRun& run) {
       run.more = {"--previous", earlierApp(run, "foreign", testSigner("other-team-leaf"))};
     },
     1,
     {"--previous ", "/foreign/ZoltaNext.app: not a signed release of " + std::string(zoltaIdentifier)}},
    {"AppIsALink",
     [](ReleaseRun& run) {
       fs::create_directories(run.dir + "/link");
       fs::create_directory_symlink(run.app, run.dir + "/link/ZoltaNext.app");
       run.app = run.dir + "/link/ZoltaNext.app";
     },
     1,
     {"/link/ZoltaNext.app: a symbolic link to ", "give the application folder itself"}},
};

class ReleaseToolInput : public testing::TestWithParam<BadInput> {};

TEST_P(ReleaseToolInput, IsRefusedBeforeTheAppIsTouched) {
#if defined(__SANITIZE_ADDRESS__)
  if (GetParam().large) GTEST_SKIP() << "a large bundle: the normal build runs this case";
#endif
  TempDir dir;
  ReleaseRun run{dir.path(),          dir.path() + "/app/ZoltaNext.app",
                 dir.path() + "/app", releaseUrlBase,
                 signingWith("leaf"), {}};
  fs::create_directories(dir.path() + "/app");
  makeBundle(run.app, BundleSpec{.payloadBytes = payloadBytes});
  GetParam().prepare(run);
  const std::string before = treeDigest(run.tree);

  std::vector<std::string> arguments{"--app",     run.app, "--url-base",
                                     run.urlBase, "--out", dir.path() + "/out"};
  arguments.insert(arguments.end(), run.signing.begin(), run.signing.end());
  arguments.insert(arguments.end(), run.more.begin(), run.more.end());
  ProcessResult result = runProgram(stageBin("zolta-release"), arguments);

  EXPECT_EQ(result.status, GetParam().status) << result.err;
  EXPECT_TRUE(
      result.err.starts_with(GetParam().status == 1 ? "zolta-release: refused: " : "zolta-release: error: "))
      << result.err;
  for (const std::string& text : GetParam().said)
    EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n" << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(treeDigest(run.tree), before);
  EXPECT_FALSE(fs::exists(dir.path() + "/out"));
}

INSTANTIATE_TEST_SUITE_P(BadVendorInputs, ReleaseToolInput, testing::ValuesIn(badInputs),
                         [](const testing::TestParamInfo<BadInput>& input) {
                           return std::string(input.param.name);
                         });

// A folder the release cannot write is a system error, with the system's text and the path: not a refusal
// of the vendor's input.
TEST(ReleaseToolCommandLine, AnUnwritableOutputIsASystemError) {
  TempDir dir;
  fs::create_directories(dir.path() + "/signed");
  const std::string app = makeSignedBundle(dir.path() + "/signed", BundleSpec{.payloadBytes = payloadBytes});
  fs::create_directories(dir.path() + "/locked");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir.path() + "/locked").c_str(), 0555), 0);
  // Readable by the unprivileged user the child runs as.
  ASSERT_EQ(runProgram("/bin/chmod", {"-R", "a+rX", dir.path()}).status, 0);
  std::string said = runAsUnprivileged([&] {
    ProcessResult result = runProgram(stageBin("zolta-release"), {"--app", app, "--url-base", releaseUrlBase,
                                                                  "--out", dir.path() + "/locked/out"});
    return std::to_string(result.status) + " " + result.err;
  });
  EXPECT_TRUE(said.starts_with("3 zolta-release: error: Permission denied: " + dir.path() + "/locked"))
      << said;
}

TEST(ReleaseToolCommandLine, HelpAndVersionGoToStandardOutput) {
  const std::string version = std::string(zoltaInstallerVersion);
  ProcessResult help = runProgram(stageBin("zolta-release"), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* option : {"--app", "--url-base", "--out", "--identity", "--key", "--no-tree", "--previous",
                             "--quiet", "--json", "--help", "--version", "SOURCE_DATE_EPOCH", "Exit status"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  ProcessResult shown = runProgram(stageBin("zolta-release"), {"--version"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, "zolta-release " + version + "\n");

  ProcessResult codesignHelp = runProgram(stageBin("zolta-codesign"), {"--help"});
  EXPECT_EQ(codesignHelp.status, 0);
  for (const char* option : {"sign", "verify", "--identity", "--key", "--identifier", "--team", "--anchors",
                             "--assess", "Exit status"})
    EXPECT_NE(codesignHelp.out.find(option), std::string::npos) << option;
  ProcessResult codesignVersion = runProgram(stageBin("zolta-codesign"), {"--version"});
  EXPECT_EQ(codesignVersion.status, 0);
  EXPECT_EQ(codesignVersion.out, "zolta-codesign " + version + "\n");
}

TEST(ReleaseToolCommandLine, WrongUsageSaysWhatIsWrong) {
  struct Case {
    std::vector<std::string> arguments;
    std::string reason;
  };
  const std::vector<Case> cases{
      {{"--app", "ZoltaNext.app", "--url-base", releaseUrlBase}, "--out is required"},
      {{"--app"}, "--app needs a value"},
      {{"--verbose"}, "unknown option --verbose"},
      {{"--app", "a", "--app", "b"}, "--app given twice"},
  };
  for (const Case& c : cases) {
    ProcessResult result = runProgram(stageBin("zolta-release"), c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.starts_with("zolta-release: " + c.reason + "\nusage: zolta-release"))
        << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// A CI job: --quiet leaves both streams empty; --json gives what was published, which the files bear out;
// and progress appears only on a terminal.
TEST(ReleaseToolCommandLine, QuietJsonAndProgressForACiJob) {
  TempDir dir;
  fs::create_directories(dir.path() + "/v1");
  const std::string v1 =
      makeSignedBundle(dir.path() + "/v1", BundleSpec{.version = "1.0", .payloadBytes = payloadBytes});
  fs::create_directories(dir.path() + "/v2");
  const std::string v2 = dir.path() + "/v2/ZoltaNext.app";
  makeBundle(v2, BundleSpec{.version = "2.0", .payloadBytes = payloadBytes});
  ASSERT_EQ(runProgram("/bin/chmod", {"-R", "go-w", v2}).status, 0);
  std::vector<std::string> arguments{"--app", v2, "--url-base", releaseUrlBase, "--previous", v1};
  const std::vector<std::string> signing = signingWith("leaf");
  arguments.insert(arguments.end(), signing.begin(), signing.end());

  auto withOut = [&](const std::string& out, std::vector<std::string> more) {
    std::vector<std::string> all = arguments;
    all.insert(all.end(), {"--out", dir.path() + "/" + out});
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  ProcessResult quiet = runProgram(stageBin("zolta-release"), withOut("quiet", {"--quiet"}));
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  ProcessResult json = runProgram(stageBin("zolta-release"), withOut("json", {"--json"}));
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");  // not a terminal: no progress
  const std::string out = dir.path() + "/json";
  const auto summary = nlohmann::json::parse(json.out);
  EXPECT_EQ(summary["version"], std::string(zoltaInstallerVersion));
  EXPECT_EQ(summary["manifest"], nlohmann::json::parse(readFileText(out + "/payload.json")));
  std::vector<std::string> paths;
  for (const auto& file : summary["files"]) {
    const std::string path = file["path"];
    paths.push_back(path);
    EXPECT_EQ(file["sha256"], digest(out + "/" + path)) << path;
    EXPECT_EQ(file["bytes"], static_cast<std::int64_t>(fs::file_size(out + "/" + path))) << path;
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"payload.json", "files/ZoltaNext.dmg", "files/ZoltaNext-Update.zip"}));
  const auto& tree = summary["tree"];
  EXPECT_EQ(tree["index"]["sha256"], digest(out + "/files/ZoltaNext.tree2"));
  EXPECT_GT(tree["objects"]["count"].get<int>(), 0);
  // v2 differs from v1 in its Info.plist and signature: patches lead from v1's contents to them, and v1's
  // installed copies get a pack, both named by what they start from.
  ASSERT_FALSE(tree["patches"].empty());
  for (const auto& patch : tree["patches"]) {
    EXPECT_EQ(patch["bytes"],
              static_cast<std::int64_t>(fs::file_size(out + "/" + patch["path"].get<std::string>())));
    EXPECT_EQ(patch["base"].get<std::string>().size(), 64u);
  }
  ASSERT_EQ(tree["packs"].size(), 1u);
  EXPECT_EQ(tree["packs"][0]["base_record_sha256"], digest(v1 + "/Contents/_CodeSignature/CodeResources"));

  // On a terminal (script gives the run one), each step shows as it begins, with the files and their sizes.
  std::string command = "'" + stageBin("zolta-release") + "'";
  for (const std::string& argument : withOut("shown", {})) command += " '" + argument + "'";
  ProcessResult shown = runProgram("/usr/bin/script", {"-qec", command, "/dev/null"});
  EXPECT_EQ(shown.status, 0) << shown.out;
  for (const char* step : {"zolta-release: checking the options", "zolta-release: signing ",
                           "zolta-release: files/ZoltaNext.dmg: ", "zolta-release: writing the tree"})
    EXPECT_NE(shown.out.find(step), std::string::npos) << step << "\n" << shown.out;
}

}  // namespace
}  // namespace zolta::test
