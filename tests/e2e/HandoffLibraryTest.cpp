// The hand-off library as client vendors get it: the build tree installed with `cmake --install` into a
// fresh prefix, a consumer written in C built outside the source tree against that prefix (through the CMake
// package, shared and static, and through pkg-config with a plain compiler call), and each consumer run as
// the old client of a real hand-off to the real installer, through to the relaunched new client.
#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>

#include "HandoffFixture.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::waitForExit;

// A step of the build, with what it printed when it failed.
std::string step(const std::string& what, const std::string& program,
                 const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment = {}) {
  test::ProcessResult result = test::runProgram(program, arguments, environment);
  if (result.status == 0) return "";
  return what + " failed (" + std::to_string(result.status) + "):\n" + result.out + result.err;
}

// Installs the build tree as a vendor does; what failed, or nothing.
std::string installInto(const std::string& prefix) {
  return step("cmake --install", ZOLTA_CMAKE_COMMAND, {"--install", ZOLTA_BINARY_DIR, "--prefix", prefix});
}

// Installs the build tree into `folder`/prefix and builds the consumers there; what failed, or nothing.
std::string installAndBuildConsumers(const std::string& folder) {
  std::string prefix = folder + "/prefix";
  std::string source = folder + "/consumer";
  fs::create_directories(folder);
  fs::copy(test::sourcePath("tests/consumer"), source, fs::copy_options::recursive);
  // The sanitizer builds' library needs their runtimes in the program that loads it.
  const std::string flags = ZOLTA_CONSUMER_FLAGS;
  std::string failure = installInto(prefix);
  if (failure.empty()) {
    failure = step("configuring the consumer", ZOLTA_CMAKE_COMMAND,
                   {"-S", source, "-B", folder + "/cmake-build", "-DCMAKE_PREFIX_PATH=" + prefix,
                    "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_C_FLAGS=" + flags,
                    "-DCMAKE_EXE_LINKER_FLAGS=" + flags, "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON"});
  }
  if (failure.empty()) {
    failure = step("building the consumer", ZOLTA_CMAKE_COMMAND, {"--build", folder + "/cmake-build"});
  }
  if (failure.empty()) {
    // What a vendor without CMake types: the compiler, and pkg-config for everything else.
    fs::create_directories(folder + "/pkg-config");
    failure = step("compiling with pkg-config", "/bin/sh",
                   {"-c",
                    "cc -Wall -Wextra -Werror $FLAGS -o \"$OUT\" \"$SOURCE\" $(pkg-config --cflags --libs "
                    "zolta-handoff) -Wl,-rpath,\"$(pkg-config --variable=libdir zolta-handoff)\""},
                   {{"FLAGS", flags},
                    {"OUT", folder + "/pkg-config/handoff-consumer"},
                    {"SOURCE", source + "/handoff-consumer.c"},
                    {"PKG_CONFIG_PATH", prefix + "/lib/pkgconfig"}});
  }
  return failure;
}

struct Consumer {
  const char* name;
  const char* program;  // below the suite's build folder
};

void PrintTo(const Consumer& consumer, std::ostream* out) {
  *out << consumer.name;
}

class HandoffLibraryTest : public test::HandoffFixture, public testing::WithParamInterface<Consumer> {
 protected:
  static void SetUpTestSuite() {
    HandoffFixture::SetUpTestSuite();
    buildFailure_ = new std::string(installAndBuildConsumers(buildFolder()));
  }
  static void TearDownTestSuite() {
    delete buildFailure_;
    buildFailure_ = nullptr;
    HandoffFixture::TearDownTestSuite();
  }

  void SetUp() override {
    ASSERT_EQ(*buildFailure_, "");
    HandoffFixture::SetUp();
  }

  static std::string buildFolder() { return folder_->path() + "/library"; }

  static inline std::string* buildFailure_ = nullptr;
};

TEST_P(HandoffLibraryTest, ConsumerAsTheOldClientCompletesAHandoff) {
  // The consumer becomes the installed client's executable (the installer waits for exactly that program),
  // signed by the vendor as the rest of the bundle, since the installer verifies the bundle it replaces.
  std::string executable = destination() + "/Contents/MacOS/ZoltaNext";
  fs::copy_file(buildFolder() + "/" + GetParam().program, executable, fs::copy_options::overwrite_existing);
  test::ProcessResult signing = test::runProgram(
      test::stageBin("zolta-codesign"), {"sign", "--identity", test::testPki("leaf-chain.pem"), "--key",
                                         test::testPki("leaf.key"), destination()});
  ASSERT_EQ(signing.status, 0) << signing.err;
  pid_t client =
      startClient({installer(), destination(), home_ / "permits", handoffReport(), release_->zip()});
  EXPECT_EQ(waitForExit(client, 60s), 0);
  ASSERT_GT(installerPid_, 0);
  EXPECT_EQ(waitForExit(installerPid_, 120s), 0);
  expectUpdatedWithBackup();
  expectRelaunchedFromDestination();
  EXPECT_TRUE(server_.requests().empty()) << "the prepared package is installed, nothing downloaded";
}

std::string consumerName(const testing::TestParamInfo<Consumer>& consumer) {
  return consumer.param.name;
}

INSTANTIATE_TEST_SUITE_P(Builds, HandoffLibraryTest,
                         testing::Values(Consumer{"CMakePackageShared", "cmake-build/handoff-consumer"},
                                         Consumer{"CMakePackageStatic",
                                                  "cmake-build/handoff-consumer-static"},
                                         Consumer{"PkgConfigShared", "pkg-config/handoff-consumer"}),
                         consumerName);

// Exactly the C interface leaves the shared library, each call in the version node it came with (the first
// calls in ZOLTA_HANDOFF_1, later ones in later nodes, so that clients linked before still load): every
// function the installed header declares, and nothing of the library's insides (functions, data, the C++
// runtime's unique symbols) that could clash with a client's own code or keep the library loaded. Its SONAME
// is its ABI's.
TEST(InstalledHandoffLibraryTest, SharedLibraryExportsExactlyTheCInterface) {
  test::TempDir prefix;
  ASSERT_EQ(installInto(prefix.path()), "");
  std::set<std::string> declared;
  std::string header = test::readFileText(prefix / "include/zolta-handoff.h");
  const std::regex declaration("(zolta_handoff_[a-z_]+)\\(");
  for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it)
    declared.insert((*it)[1]);
  test::ProcessResult symbols =
      test::runProgram("/usr/bin/nm", {"-D", "--defined-only", prefix / "lib/libzolta-handoff.so"});
  ASSERT_EQ(symbols.status, 0) << symbols.err;
  // The calls added after the first release, with the node each came in.
  const std::map<std::string, std::string> laterCalls = {
      {"zolta_handoff_installer_status", "ZOLTA_HANDOFF_2"},
      {"zolta_handoff_confirm_healthy", "ZOLTA_HANDOFF_3"},
      {"zolta_handoff_rollback_cause", "ZOLTA_HANDOFF_4"}};
  std::set<std::string> exported;
  std::set<std::string> versions;
  std::istringstream lines(symbols.out);
  for (std::string address, type, name; lines >> address >> type >> name;) {
    if (type == "A") {
      versions.insert(name);  // a version node
      continue;
    }
    // Every defined symbol counts, whatever its type, but for names beginning with "__", the toolchain's
    // (the sanitizer builds add some); mangled C++ names ("_Z...") are the library's insides and count.
    std::size_t at = name.find('@');
    if (name.starts_with("__")) continue;
    exported.insert(name.substr(0, at));
    std::string node = laterCalls.contains(name.substr(0, at)) ? laterCalls.at(name.substr(0, at))
                                                               : std::string("ZOLTA_HANDOFF_1");
    EXPECT_EQ(at == std::string::npos ? "" : name.substr(at), "@@" + node) << name;
  }
  EXPECT_GE(declared.size(), 10u);
  EXPECT_EQ(exported, declared);
  EXPECT_EQ(versions, (std::set<std::string>{"ZOLTA_HANDOFF_1", "ZOLTA_HANDOFF_2", "ZOLTA_HANDOFF_3",
                                             "ZOLTA_HANDOFF_4"}));
  test::ProcessResult dynamic =
      test::runProgram("/usr/bin/readelf", {"-d", prefix / "lib/libzolta-handoff.so"});
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  EXPECT_NE(dynamic.out.find("Library soname: [libzolta-handoff.so.1]"), std::string::npos) << dynamic.out;
}

}  // namespace
}  // namespace zolta
