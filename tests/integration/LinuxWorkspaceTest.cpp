// The Linux workspace with real processes started from real bundles.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "BuildSettings.h"
#include "platform/Error.h"
#include "platform/LinuxWorkspace.h"
#include "support/Descriptors.h"
#include "support/SampleBundle.h"
#include "support/TestSupport.h"

namespace zolta::test {
namespace {

// What the completion callback handed over, kept together so that a test can check the application
// and the error side by side.
struct Opened {
  std::optional<RunningApplication> running;
  std::exception_ptr error;
};

// Turns the callback of openApplication into a blocking call. The callback may run only once,
// because a second set_value would throw. After twenty seconds a failure is recorded, but get()
// goes on waiting: the callback holds a reference to the promise on this stack frame, so returning
// early would leave it dangling.
Opened openAndWait(LinuxWorkspace& workspace, const std::string& bundle,
                   const OpenConfiguration& configuration) {
  std::promise<Opened> result;
  auto future = result.get_future();
  workspace.openApplication(bundle, configuration,
                            [&result](std::optional<RunningApplication> running, std::exception_ptr error) {
                              result.set_value({std::move(running), error});
                            });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return future.get();
}

class LinuxWorkspaceTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the clients end while folder still exists.
  // A test may have stopped its client already, in which case stopClient gets the same pid a
  // second time here.
  ~LinuxWorkspaceTest() override {
    for (pid_t pid : started) stopClient(pid);
  }

  // Registers the process for the destructor to stop and returns its pid, or 0 when nothing runs.
  // ADD_FAILURE lets the test go on, so callers that need a process assert that the result is
  // above 0.
  pid_t launched(const Opened& opened) {
    if (opened.error) ADD_FAILURE() << describe(opened.error);
    if (!opened.running) return 0;
    started.push_back(opened.running->processIdentifier);
    return opened.running->processIdentifier;
  }

  // Declared first and therefore destroyed last, after the workspace that opened bundles from it.
  TempDir folder;
  LinuxWorkspace workspace;
  std::vector<pid_t> started;
};

TEST(BundleOfExecutableTest, AcceptsOnlyTheBundleExecutableForm) {
  EXPECT_EQ(bundleOfExecutable("/a/Zolta.app/Contents/MacOS/ZoltaNext"), "/a/Zolta.app");
  // Only a single name may follow MacOS/, so a nested path is no bundle executable.
  EXPECT_EQ(bundleOfExecutable("/a/b.app/Contents/MacOS/x/y"), std::nullopt);
  EXPECT_EQ(bundleOfExecutable("/a/b/Contents/MacOS/x"), std::nullopt);
  // The suffix alone is not enough: something must stand before ".app".
  EXPECT_EQ(bundleOfExecutable("/a/.app/Contents/MacOS/x"), std::nullopt);
  // An empty executable name is refused as well.
  EXPECT_EQ(bundleOfExecutable("/a/b.app/Contents/MacOS/"), std::nullopt);
  EXPECT_EQ(bundleOfExecutable("/usr/bin/true"), std::nullopt);
}

TEST_F(LinuxWorkspaceTest, OpensDetachedInItsOwnSession) {
  std::string record = folder / "record";
  // An identifier of this test's own: other tests start clients of the real identifier at the same time.
  const std::string identifier = "com.zolta.test.detached-" + std::to_string(::getpid());
  // The space and the non-ASCII characters must survive the way into the process and back, since
  // bundleLocation() is compared with this same string below.
  std::string bundle = makeSampleBundle(folder / "Zolta 测试.app",
                                        SampleBundleOptions().recordingTo(record).withIdentifier(identifier));
  // The first field allows a running copy to be handed back in place of a new process; the second
  // adds environment variables. Neither is wanted here.
  Opened opened = openAndWait(workspace, bundle, {false, std::nullopt});
  pid_t pid = launched(opened);
  ASSERT_GT(pid, 0);

  auto client = waitForRecord(record);
  ASSERT_TRUE(client);
  // The pid in the client's record must be the reported one, so an intermediate process of the
  // launch cannot pass for the application.
  EXPECT_EQ(client->pid, pid);
  EXPECT_FALSE(opened.running->isTerminated());
  EXPECT_EQ(opened.running->bundleLocation(), bundle);
  // A session of its own, without being its leader: the installer's end does not take it along, and it
  // never gains a controlling terminal.
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_NE(::getsid(pid), pid);

  EXPECT_TRUE(workspace.isRunning(identifier));
  // An identifier no test starts: the scan sees every process, including other tests' clients.
  EXPECT_FALSE(workspace.isRunning("com.example.never-started"));

  stopClient(pid);
  // Both questions below are asked only once the process has gone, so a slow exit cannot fail
  // them.
  ASSERT_TRUE(waitUntilGone(pid));
  EXPECT_TRUE(opened.running->isTerminated());
  EXPECT_FALSE(workspace.isRunning(identifier));
}

// Nothing the installer holds open reaches the application, at whatever number.
TEST_F(LinuxWorkspaceTest, GivesTheApplicationNoDescriptorOfTheInstaller) {
  std::string record = folder / "record";
  std::string bundle = makeSampleBundle(folder / "ZoltaNext.app", SampleBundleOptions().recordingTo(record));
  // Both must be open before the launch, which is when a child would inherit them. The numbers lie
  // far apart: an implementation that closed just a short range of low numbers would pass for 40
  // and fail for 1500.
  InheritableDescriptor low(40);
  InheritableDescriptor high(1500);
  pid_t pid = launched(openAndWait(workspace, bundle, {false, std::nullopt}));
  ASSERT_GT(pid, 0);
  // The record shows that the program itself is running. Before its exec, the new process could
  // still hold descriptors that are about to be closed.
  ASSERT_TRUE(waitForRecord(record));
  for (const InheritableDescriptor* fd : {&low, &high}) {
    if (!fd->open()) continue;  // the hard limit allows no such number here
    EXPECT_FALSE(holdsDescriptor(pid, fd->number())) << "descriptor " << fd->number();
  }
  // The counter-check: holdsDescriptor can see into this process, so the negative answers above
  // mean something.
  EXPECT_TRUE(holdsDescriptor(pid, STDERR_FILENO));
}

// The opened application inherits the installer's environment less every ZOLTA_ variable, plus exactly the
// entries passed in (the validated isolated set in the update mode): decoys of the installer never reach it.
TEST_F(LinuxWorkspaceTest, PassesOnlyTheGivenZoltaVariables) {
  struct Case {
    const char* mode;
    std::optional<std::map<std::string, std::string>> added;
    std::map<std::string, std::string> expected;  // every ZOLTA_ variable the application sees
  };
  const Case cases[] = {
      {"fresh install", std::nullopt, {}},
      {"update",
       std::map<std::string, std::string>{{"ZOLTA_REBUILD_SMOKE", "1"}},
       {{"ZOLTA_REBUILD_SMOKE", "1"}}},
  };
  ::setenv("ZOLTA_TEST_DECOY", "kept", 1);
  ::setenv("ZOLTA_REBUILD_SMOKE", "yes", 1);
  ::setenv("ZOLTA_REBUILD_DATA", "/decoy", 1);
  // With the decoys set, the update case must yield exactly ZOLTA_REBUILD_SMOKE=1: the given "1"
  // replaces the inherited "yes", and the other two names disappear. The fresh install must see
  // none of the three.
  for (const auto& c : cases) {
    // A bundle and a record for each mode, so the second round cannot read what the first one
    // wrote.
    std::string record = folder / (std::string(c.mode) + ".record");
    std::string bundle =
        makeSampleBundle(folder / (std::string(c.mode) + ".app"), SampleBundleOptions().recordingTo(record));
    ASSERT_GT(launched(openAndWait(workspace, bundle, {false, c.added})), 0);
    auto client = waitForRecord(record);
    ASSERT_TRUE(client) << c.mode;
    std::map<std::string, std::string> seen;
    for (const auto& [name, value] : client->environment) {
      if (name.starts_with("ZOLTA_")) seen[name] = value;
    }
    EXPECT_EQ(seen, c.expected) << c.mode;
    // An ordinary variable must pass unchanged; an empty environment would satisfy the fresh
    // install case above.
    EXPECT_EQ(client->environment["PATH"], ::getenv("PATH")) << c.mode;
  }
  // The environment belongs to the whole test process, so the decoys would otherwise reach later
  // tests.
  for (const char* name : {"ZOLTA_TEST_DECOY", "ZOLTA_REBUILD_SMOKE", "ZOLTA_REBUILD_DATA"}) ::unsetenv(name);
}

TEST_F(LinuxWorkspaceTest, FindsClientsByTheIdentifierInTheirBundle) {
  std::string record = folder / "record";
  std::string bundle = makeSampleBundle(
      folder / "Other.app", SampleBundleOptions().withIdentifier("com.example.other").recordingTo(record));
  pid_t pid = launched(openAndWait(workspace, bundle, {false, std::nullopt}));
  ASSERT_TRUE(waitForRecord(record));
  EXPECT_TRUE(workspace.isRunning("com.example.other"));
  auto clients = LinuxWorkspace::runningClients("com.example.other");
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].first, pid);
  EXPECT_EQ(clients[0].second, bundle);
  // Clients started by other tests may rightly appear in this list, so only the absence of this
  // pid is checked, not an empty result.
  for (const auto& [otherPid, otherBundle] : LinuxWorkspace::runningClients(zoltaIdentifier)) {
    EXPECT_NE(otherPid, pid) << otherBundle;
  }
}

// Root starts the client and an unprivileged user then asks for it. Root is needed to switch
// users, hence the skip.
TEST_F(LinuxWorkspaceTest, IgnoresClientsOfOtherUsers) {
  ZOLTA_SKIP_WITHOUT_ROOT();
  std::string record = folder / "record";
  std::string bundle = makeSampleBundle(
      folder / "Mine.app", SampleBundleOptions().withIdentifier("com.example.mine").recordingTo(record));
  pid_t pid = launched(openAndWait(workspace, bundle, {false, std::nullopt}));
  ASSERT_TRUE(waitForRecord(record));
  ASSERT_GT(pid, 0);
  std::string seen = runAsUnprivileged(
      [] { return LinuxWorkspace::runningClients("com.example.mine").empty() ? "none" : "found"; });
  EXPECT_EQ(seen, "none");
}

TEST_F(LinuxWorkspaceTest, SubstitutesARunningCopyOnlyWhenAllowed) {
  std::string record = folder / "record";
  std::string bundle = makeSampleBundle(folder / "ZoltaNext.app", SampleBundleOptions().recordingTo(record));
  pid_t first = launched(openAndWait(workspace, bundle, {false, std::nullopt}));
  // The first copy has to be up before the next call can be expected to find it.
  ASSERT_TRUE(waitForRecord(record));

  // The result does not go through launched(), because the pid expected here is already registered
  // from the first launch.
  Opened substituted = openAndWait(workspace, bundle, {true, std::nullopt});
  ASSERT_TRUE(substituted.running);
  EXPECT_EQ(substituted.running->processIdentifier, first);

  // With substitution off, the running copy is ignored and a second process starts beside it.
  pid_t second = launched(openAndWait(workspace, bundle, {false, std::nullopt}));
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
}

// Exec fails in the new process, yet the caller must get an error and no application, not a
// process that merely ended early. The expected text comes from posixError, so this checks the
// error number and the path without repeating the wording.
TEST_F(LinuxWorkspaceTest, ReportsAnExecFailureAsTheOpenError) {
  std::string bundle = makeSampleBundle(folder / "ZoltaNext.app", SampleBundleOptions().notExecutable());
  Opened opened = openAndWait(workspace, bundle, {false, std::nullopt});
  EXPECT_FALSE(opened.running);
  ASSERT_TRUE(opened.error);
  EXPECT_EQ(describe(opened.error), posixError(EACCES, bundle + "/Contents/MacOS/ZoltaNext").description());
}

TEST_F(LinuxWorkspaceTest, RefusesABundleWithoutAnExecutableEntry) {
  std::string bundle = makeSampleBundle(folder / "ZoltaNext.app");
  // Overwrites the bundle's property list with a well-formed but empty dictionary, so the
  // executable's name cannot be read from it.
  writeFile(bundle + "/Contents/Info.plist", "<plist><dict></dict></plist>");
  Opened opened = openAndWait(workspace, bundle, {false, std::nullopt});
  EXPECT_FALSE(opened.running);
  EXPECT_TRUE(opened.error);
}

// A client that ends immediately still counts as opened, unlike a failed exec. The location is a
// value while a client runs, as the detached test shows, and nullopt once the process has gone.
TEST_F(LinuxWorkspaceTest, AClientThatExitsAtOnceIsTerminated) {
  std::string record = folder / "record";
  std::string bundle =
      makeSampleBundle(folder / "ZoltaNext.app", SampleBundleOptions().recordingTo(record).exitingAtOnce());
  Opened opened = openAndWait(workspace, bundle, {false, std::nullopt});
  ASSERT_TRUE(opened.running);
  auto client = waitForRecord(record);
  ASSERT_TRUE(client);
  ASSERT_TRUE(waitUntilGone(client->pid));
  EXPECT_TRUE(opened.running->isTerminated());
  EXPECT_EQ(opened.running->bundleLocation(), std::nullopt);
}

}  // namespace
}  // namespace zolta::test
