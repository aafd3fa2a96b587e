// The controller in the update hand-off mode with a real installed bundle: the launch checks, the failure
// report before and after the hand-off, the relaunch of the installed client with real processes and the
// re-verification of the target.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Installer/Handoff.h"
#include "handoff/UpdatePermit.h"
#include "install/SignatureCheck.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/LinuxWorkspace.h"
#include "support/InstallerDoubles.h"
#include "support/SampleBundle.h"
#include "support/TestSupport.h"

namespace zolta::test {
namespace {

namespace fs = std::filesystem;

const char* notStarted =
    "更新已安装，但客户端未能正常启动。请再次点击“打开 Zolta”；若仍无法打开，请保留此提示。";
// The path of the target follows this text.
const char* unconfirmed = "更新已安装，但未能确认打开的是当前目录的客户端。请手动打开：";
// The description of the error that the open reported follows this text.
const char* openFailed = "更新已安装，打开客户端失败：";
const char* changed = "现有应用已发生变化，请从客户端重新检查更新。";

// The real workspace, with what it reports or opens bent for a case: the client reporting its bundle through
// a link, or the system handing back a client from another bundle.
class BentWorkspace final : public Workspace {
 public:
  bool isRunning(std::string_view identifier) override { return real.isRunning(identifier); }
  // Notes the bundle that was asked for, even when another one is opened in its place, and passes
  // the real result on after bending it. The callback uses this object, which therefore has to
  // outlive every open it has started.
  void openApplication(const std::string& bundle, const OpenConfiguration& configuration,
                       OpenCompletion completion) override {
    opened.push_back(bundle);
    configurations.push_back(configuration);
    real.openApplication(
        openInstead.empty() ? bundle : openInstead, configuration,
        [this, completion](std::optional<RunningApplication> running, std::exception_ptr error) {
          if (running) {
            // Kept for the fixture, which stops these clients at the end of the test whether it
            // passed or not.
            pids.push_back(running->processIdentifier);
            if (!reportLocation.empty()) {
              // The link is copied into the function, so the reported location does not depend on
              // this field later on.
              running->bundleLocation = [link = reportLocation] { return std::optional<std::string>(link); };
            }
          }
          // Runs after the client has started and before the controller hears of it, which lets a
          // test hold the result back until the client has reached a certain state.
          if (beforeCompletion) beforeCompletion();
          completion(std::move(running), error);
        });
  }

  LinuxWorkspace real;
  std::string openInstead;
  std::string reportLocation;
  std::function<void()> beforeCompletion;
  std::vector<std::string> opened;
  std::vector<OpenConfiguration> configurations;
  std::vector<pid_t> pids;
};

// Launches the controller on a real bundle. By default the hand-off is replaced by a function that
// only notes the controller, so no test has to wait for an old client unless it passes a sequence
// of its own.
class InstallerUpdateModeTest : public ::testing::Test {
 protected:
  // The permissions are set after the folders are made, because creation is subject to the umask:
  // with 022 they would come out as 0755 and be readable by others.
  InstallerUpdateModeTest() {
    fs::create_directories(root + "/data");
    fs::permissions(root, fs::perms(0700));
    fs::permissions(root + "/data", fs::perms(0700));
  }
  // The body of a destructor runs before the members go, so the clients are stopped while their
  // folder still exists.
  ~InstallerUpdateModeTest() override {
    for (pid_t pid : workspace.pids) stopClient(pid);
  }

  // HOME is the odd one out: it is not an acceptance entry, and the launch test checks that the
  // controller drops it.
  std::map<std::string, std::string> acceptanceEnvironment() const {
    return {{"ZOLTA_REBUILD_SMOKE", "1"},
            {"ZOLTA_REBUILD_SESSION_ONLY", "1"},
            {"ZOLTA_REBUILD_TEST_PROFILE_ROOT", root},
            {"ZOLTA_REBUILD_DATA", root + "/data"},
            {"HOME", "/nonexistent"}};
  }

  // The variables are captured by value, so the controller can ask for them at any time after this
  // call. The permit's path names a file that is not created, and no prepared package is given.
  Installer& launch(const std::string& target, std::map<std::string, std::string> variables = {},
                    std::function<void(Installer&)> handoff = {}) {
    InstallerEnvironment environment;
    environment.loadManifest = validTestPayload;
    environment.processEnvironment = [variables] { return variables; };
    environment.handoffSequence =
        handoff ? handoff : [this](Installer& installer) { handedOff.push_back(&installer); };
    Installer& installer = harness.make(
        UpdateRequest{target, 4242, folder / "permit", "5b7d1e94-3c28-4f0a-8e61-2d9c7a40b5f3", std::nullopt},
        environment);
    installer.applicationDidFinishLaunching();
    return installer;
  }

  // Opens the installed client as a completed installation does, and evaluates what the workspace reported.
  void openAndEvaluate(Installer& installer) {
    // Marking the run as completed makes start() open the application instead of installing it.
    // The result of the open arrives as a post to the main queue, so it is waited for before the
    // queue is drained.
    installer.completed = true;
    installer.start();
    ASSERT_TRUE(harness.queue.waitForPost());
    harness.queue.drain();
  }

  TempDir folder;
  std::string root = folder / "profile";
  std::string record = folder / "record";
  // Declared before the harness, which refers to it.
  BentWorkspace workspace;
  ControllerHarness harness{workspace};
  TestView& view = *harness.view;
  std::vector<Installer*> handedOff;
};

TEST_F(InstallerUpdateModeTest, LaunchWaitsForTheOldClientAndStartsTheHandOff) {
  // The space and the Chinese characters in the name show that such a path passes the launch
  // checks and reaches the window unchanged.
  std::string target = makeSampleBundle(folder / "Zolta 测试.app", SampleBundleOptions().recordingTo(record));
  Installer& installer = launch(target, acceptanceEnvironment());

  EXPECT_EQ(view.message, "正在等待旧客户端保存并退出…");
  EXPECT_EQ(view.detail, "更新将覆盖当前应用，保留原工程与账户数据。\n安装位置：" + target);
  EXPECT_EQ(view.buttonTitle, "开始更新");
  EXPECT_FALSE(view.buttonEnabled);
  EXPECT_EQ(view.timesBroughtToFront, 1);
  EXPECT_TRUE(installer.busy);
  EXPECT_FALSE(installer.handoffAuthorized);
  ASSERT_TRUE(installer.originalIdentity);
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  // The identity recorded at launch is that of the folder now at the path. The later rechecks
  // compare against it to notice a replacement.
  EXPECT_EQ(installer.originalIdentity->inode, status.st_ino);
  ASSERT_TRUE(installer.isolatedEnvironment);
  EXPECT_EQ(installer.isolatedEnvironment->count("HOME"), 0u) << "only the acceptance entries are kept";

  // The hand-off runs in the background, with this controller.
  ASSERT_EQ(harness.background.blocks.size(), 1u);
  // The sequence is only queued by the launch; running the block here is what calls it.
  harness.background.blocks[0]();
  ASSERT_EQ(handedOff.size(), 1u);
  EXPECT_EQ(handedOff[0], &installer);

  // Closing while waiting for the old client: the one-button alert, and the window stays.
  EXPECT_FALSE(installer.windowShouldClose());
  ASSERT_EQ(view.alerts.size(), 1u);
  EXPECT_TRUE(view.alerts[0].buttons.empty());
}

TEST_F(InstallerUpdateModeTest, AFailureBeforeTheHandOffSendsTheUserBackToTheClient) {
  Installer& installer = launch(makeSampleBundle(folder / "ZoltaNext.app"));
  installer.failed(failure("旧客户端已退出，请从客户端重新发起更新。"));
  // failed() reports through the main queue, so the window shows the failure only after this
  // drain.
  harness.queue.drain();
  EXPECT_FALSE(installer.busy);
  // Without an authorized hand-off a retry from this window could not go on, so the button stays
  // off and its title points to the client.
  EXPECT_FALSE(view.buttonEnabled);
  EXPECT_EQ(view.buttonTitle, "请从客户端重新发起更新");
  EXPECT_EQ(view.message, "旧客户端已退出，请从客户端重新发起更新。");
}

TEST_F(InstallerUpdateModeTest, TheRealHandOffReportsAMissingPermit) {
  Installer& installer = launch(makeSampleBundle(folder / "ZoltaNext.app"), {}, runHandoff);
  ASSERT_EQ(harness.background.blocks.size(), 1u);
  harness.background.blocks[0]();
  ASSERT_GT(harness.queue.drain(), 0);
  std::string expected;
  try {
    // The expected text is taken from the permit check itself, run on the same request, so this
    // test holds whatever the wording of that failure is.
    checkUpdatePermit(*installer.updateRequest, std::nullopt);
  } catch (...) {
    expected = describe(std::current_exception());
  }
  EXPECT_EQ(view.message, expected);
  EXPECT_FALSE(view.buttonEnabled);
  EXPECT_EQ(view.buttonTitle, "请从客户端重新发起更新");
  EXPECT_FALSE(installer.handoffAuthorized);
}

TEST_F(InstallerUpdateModeTest, AFailureAfterTheHandOffOffersARetry) {
  Installer& installer = launch(makeSampleBundle(folder / "ZoltaNext.app"));
  // The hand-over as the hand-off sequence queues it.
  harness.queue.post([&] { installer.authorizeHandoff(); });
  harness.queue.drain();
  // The same call as in the test of a failure before the hand-off; only handoffAuthorized differs,
  // and it turns the dead end into an offer to continue.
  installer.failed(failure("下载失败。"));
  harness.queue.drain();
  EXPECT_TRUE(installer.handoffAuthorized);
  EXPECT_TRUE(view.buttonEnabled);
  EXPECT_EQ(view.buttonTitle, "继续下载并安装");
}

struct TargetFailureCase {
  const char* name;
  // Receives the folder of the running test, since the cases are set up before any fixture exists.
  std::function<std::string(const TempDir&)> makeTarget;
  // Tells how far the launch got: the path is checked first, then the identity is recorded, then
  // the signature is checked. A bad path thus leaves no identity, while an unsigned bundle leaves
  // one.
  bool identityRecorded;
};

// GoogleTest finds this function by the type of its argument; without it, a failing case would be
// shown as the raw bytes of the structure.
void PrintTo(const TargetFailureCase& scenario, std::ostream* out) {
  *out << scenario.name;
}

// The base fixture is already a Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class TargetFailureTest : public InstallerUpdateModeTest,
                          public ::testing::WithParamInterface<TargetFailureCase> {};

TEST_P(TargetFailureTest, StopsTheLaunchWithTheCheckFailure) {
  std::string target = GetParam().makeTarget(folder);
  std::string expected;
  try {
    // Run in the same order as at launch, so the first check that throws gives the text the window
    // has to show. For the unsigned bundle the path passes and the signature check throws.
    validateTargetPath(target);
    verifyApplication(target);
  } catch (...) {
    expected = describe(std::current_exception());
  }
  // A case whose target passes both checks would prove nothing, so the test ends here in that
  // event.
  ASSERT_FALSE(expected.empty());

  Installer& installer = launch(target);
  EXPECT_EQ(view.message, expected);
  EXPECT_FALSE(view.buttonEnabled);
  EXPECT_EQ(view.buttonTitle, "下载并安装");
  EXPECT_FALSE(installer.busy);
  EXPECT_EQ(installer.originalIdentity.has_value(), GetParam().identityRecorded);
  // The launch stopped before the hand-off was queued, so no old client is waited for.
  EXPECT_TRUE(harness.background.blocks.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Launch, TargetFailureTest,
    ::testing::Values(TargetFailureCase{"Missing", [](const TempDir& f) { return f / "ZoltaNext.app"; },
                                        false},
                      TargetFailureCase{"ThroughALink",
                                        [](const TempDir& f) {
                                          makeSampleBundle(f / "real/ZoltaNext.app");
                                          // The bundle itself is a real folder; only a folder on
                                          // the way to it is a link, and that is enough for the
                                          // path check to refuse it.
                                          fs::create_directory_symlink(f / "real", f / "link");
                                          return f / "link/ZoltaNext.app";
                                        },
                                        false},
                      TargetFailureCase{"Unsigned",
                                        [](const TempDir& f) {
                                          return makeSampleBundle(f / "ZoltaNext.app",
                                                                  SampleBundleOptions().unsignedBundle());
                                        },
                                        true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(InstallerUpdateModeTest, AConfirmedClientQuitsTheInstaller) {
  std::string target = makeSampleBundle(folder / "ZoltaNext.app", SampleBundleOptions().recordingTo(record));
  Installer& installer = launch(target, acceptanceEnvironment());
  // The hand-off here is only noted and never authorized, so the busy state of the wait is cleared
  // by hand.
  installer.busy = false;
  openAndEvaluate(installer);

  EXPECT_EQ(harness.application.terminationRequests, 1);
  ASSERT_EQ(workspace.configurations.size(), 1u);
  // In this mode a client that is already running must not stand in for the new one, since it
  // could come from another bundle.
  EXPECT_FALSE(workspace.configurations[0].allowsRunningApplicationSubstitution);
  EXPECT_EQ(workspace.configurations[0].environment, installer.isolatedEnvironment);
  auto client = waitForRecord(record);
  ASSERT_TRUE(client);
  // The client wrote down its own process number, which has to be the one the workspace reported.
  EXPECT_EQ(client->pid, workspace.pids.at(0));
  EXPECT_EQ(client->environment["ZOLTA_REBUILD_DATA"], root + "/data");
  EXPECT_EQ(client->environment["ZOLTA_REBUILD_SMOKE"], "1");
  // Quitting then passes the close policy without an alert.
  EXPECT_TRUE(installer.applicationShouldTerminate());
  EXPECT_TRUE(view.alerts.empty());
}

TEST_F(InstallerUpdateModeTest, AClientReportedThroughALinkIsStillConfirmed) {
  std::string target = makeSampleBundle(folder / "ZoltaNext.app", SampleBundleOptions().recordingTo(record));
  // The link points to the folder that holds the bundle, so alias/ZoltaNext.app is the target
  // under another spelling. Comparing the two paths as text would take them for different bundles.
  fs::create_directory_symlink(folder.path(), folder / "alias");
  workspace.reportLocation = folder / "alias/ZoltaNext.app";
  Installer& installer = launch(target);
  openAndEvaluate(installer);
  EXPECT_EQ(harness.application.terminationRequests, 1);
}

TEST_F(InstallerUpdateModeTest, AClientThatExitsBeforeTheEvaluationIsReported) {
  std::string target =
      makeSampleBundle(folder / "ZoltaNext.app", SampleBundleOptions().recordingTo(record).exitingAtOnce());
  // Holds the result back until the client has written its record and gone, so the evaluation
  // always meets a process that has ended. Without the wait, the outcome would depend on which of
  // the two is faster.
  workspace.beforeCompletion = [this] {
    auto client = waitForRecord(record);
    ASSERT_TRUE(client);
    ASSERT_TRUE(waitUntilGone(client->pid));
  };
  Installer& installer = launch(target);
  openAndEvaluate(installer);

  EXPECT_EQ(view.message, notStarted);
  EXPECT_EQ(harness.application.terminationRequests, 0);
  // The installation still counts as done, so another press of the button tries to open the client
  // again.
  EXPECT_TRUE(installer.completed);
}

TEST_F(InstallerUpdateModeTest, AClientFromAnotherBundleIsNotConfirmed) {
  std::string target = makeSampleBundle(folder / "ZoltaNext.app");
  // Both bundles have the same name and differ only in their folder, so the location is what gives
  // the wrong client away.
  workspace.openInstead =
      makeSampleBundle(folder / "elsewhere/ZoltaNext.app", SampleBundleOptions().recordingTo(record));
  Installer& installer = launch(target);
  openAndEvaluate(installer);

  EXPECT_EQ(view.message, unconfirmed + target);
  EXPECT_EQ(harness.application.terminationRequests, 0);
  // Only the other bundle writes this record, which proves that a client really started and was
  // still not accepted.
  ASSERT_TRUE(waitForRecord(record));
}

// The fresh install opens the bundle in the user's Applications folder and only reports an open failure.
class FreshInstallRelaunchTest : public InstallerUpdateModeTest {
 protected:
  // The old value is copied into a string before HOME is set anew, because the memory getenv()
  // points to may change with setenv().
  FreshInstallRelaunchTest() : savedHome(::getenv("HOME") ? ::getenv("HOME") : "") {
    ::setenv("HOME", folder.path().c_str(), 1);
  }
  ~FreshInstallRelaunchTest() override { ::setenv("HOME", savedHome.c_str(), 1); }

  // No target is passed, so the controller takes it from HOME, which the constructor of the
  // fixture has already moved to the test's folder.
  Installer& launchFresh() {
    InstallerEnvironment environment;
    environment.loadManifest = validTestPayload;
    Installer& installer = harness.make(std::nullopt, environment);
    installer.applicationDidFinishLaunching();
    return installer;
  }

  std::string savedHome;
};

TEST_F(FreshInstallRelaunchTest, OpensWithDefaultsAndStays) {
  std::string installed =
      makeSampleBundle(folder / "Applications/ZoltaNext.app", SampleBundleOptions().recordingTo(record));
  Installer& installer = launchFresh();
  openAndEvaluate(installer);
  ASSERT_TRUE(waitForRecord(record));
  ASSERT_EQ(workspace.opened, std::vector<std::string>{installed});
  // Unlike in the hand-off mode, a client that is already running will do here, and it gets no
  // special environment.
  EXPECT_TRUE(workspace.configurations[0].allowsRunningApplicationSubstitution);
  EXPECT_FALSE(workspace.configurations[0].environment);
  EXPECT_EQ(harness.application.terminationRequests, 0);
  // The text from the launch is still there: a successful open changes nothing in the window and
  // does not quit the installer.
  EXPECT_EQ(view.message, "准备安装 Zolta");
}

TEST_F(FreshInstallRelaunchTest, AnExecFailureIsTheOpenFailure) {
  std::string installed =
      makeSampleBundle(folder / "Applications/ZoltaNext.app", SampleBundleOptions().notExecutable());
  Installer& installer = launchFresh();
  openAndEvaluate(installer);
  // Starting a program file without execute permission fails with EACCES, and the text names the
  // program inside the bundle, not the bundle.
  EXPECT_EQ(view.message,
            openFailed + posixError(EACCES, installed + "/Contents/MacOS/ZoltaNext").description());
  EXPECT_EQ(harness.application.terminationRequests, 0);
  EXPECT_TRUE(installer.completed);
}

TEST_F(InstallerUpdateModeTest, AReplacedBundleFailsTheRecheck) {
  std::string target = makeSampleBundle(folder / "ZoltaNext.app");
  Installer& installer = launch(target);
  EXPECT_NO_THROW(installer.verifyOriginalTarget());

  // The same content at the same path is another object.
  ASSERT_EQ(runProgram("/bin/cp", {"-a", target, folder / "copy.app"}).status, 0);
  fs::rename(target, folder / "moved.app");
  fs::rename(folder / "copy.app", target);
  try {
    installer.verifyOriginalTarget();
    FAIL() << "a replaced bundle passed";
  } catch (const Error& error) {
    // The copy's content would pass a signature check, so this failure comes from comparing the
    // identities.
    EXPECT_EQ(error, failure(changed));
  }

  // Moved away: the path check's own failure.
  fs::rename(target, folder / "gone.app");
  try {
    installer.verifyOriginalTarget();
    FAIL() << "a missing bundle passed";
  } catch (const Error& error) {
    // The path is checked before the identity, so a missing bundle gets its own text and not the
    // one for a changed application.
    EXPECT_EQ(error.description(), "现有应用目录不存在或无法访问。");
  }

  // Not even opened: the relaunch refuses to open what no longer passes the checks.
  installer.completed = true;
  installer.start();
  // The refusal shows at once, without draining the queue, because start() makes the check itself
  // before it turns to the workspace.
  EXPECT_EQ(view.message, "现有应用目录不存在或无法访问。");
  EXPECT_TRUE(workspace.opened.empty());
}

// The recheck proves the launch check's reading still stands by the objects' stamps; a file written since
// is read, and refused.
TEST_F(InstallerUpdateModeTest, AFileChangedInTheTargetFailsTheRecheck) {
  std::string target = makeSampleBundle(folder / "ZoltaNext.app");
  Installer& installer = launch(target);
  EXPECT_NO_THROW(installer.verifyOriginalTarget());
  const std::string info = target + "/Contents/Info.plist";
  std::string text = readFileText(info);
  // Flips the lowest bit of the last byte, so the file keeps its length and its size alone would
  // not show the change.
  text.back() ^= 1;
  writeFile(info, text);
  try {
    installer.verifyOriginalTarget();
    FAIL() << "a changed bundle passed";
  } catch (const Error& error) {
    // The bundle's folder is still the same object, so the identity passes and the failure comes
    // from the signature check.
    EXPECT_EQ(error, toolFailure("codesign"));
  }
}

// The relaunch proves the installed application unchanged since the install checked it, by the stamps; a
// file written since is read, and the relaunch refused.
TEST_F(InstallerUpdateModeTest, TheRelaunchSeesAFileChangedSinceTheInstall) {
  std::string target = makeSampleBundle(folder / "ZoltaNext.app");
  Installer& installer = launch(target);
  // Stands in for a finished installation, which leaves its reading of the verified tree here. It
  // is taken before the file is changed, so its stamps no longer fit afterwards.
  installer.installedChecked = std::make_shared<const CheckedTree>(verifyApplication(target));
  const std::string info = target + "/Contents/Info.plist";
  std::string text = readFileText(info);
  text.back() ^= 1;
  writeFile(info, text);
  installer.completed = true;
  installer.start();
  EXPECT_EQ(view.message, describe(std::make_exception_ptr(toolFailure("codesign"))));
  EXPECT_TRUE(workspace.opened.empty());
}

TEST_F(InstallerUpdateModeTest, WithoutARecordedIdentityTheTargetCountsAsChanged) {
  // The launch is never run on this controller, so no identity was recorded.
  Installer& installer = harness.make(std::nullopt, InstallerEnvironment{});
  try {
    installer.verifyOriginalTarget();
    FAIL() << "passed without an identity";
  } catch (const Error& error) {
    // Having nothing to compare with counts as a change: the target is refused with the same error
    // as a replaced bundle.
    EXPECT_EQ(error, failure(changed));
  }
}

}  // namespace
}  // namespace zolta::test
