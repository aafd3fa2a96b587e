// The controller against a test view and a main queue that the test drains: launch in the fresh-install mode,
// launch failures, the report channels and the close policy.

#include <gtest/gtest.h>

#include <thread>

#include "BuildSettings.h"
#include "Installer/Installer.h"
#include "platform/Paths.h"
#include "support/InstallerDoubles.h"
#include "support/TestSupport.h"

namespace zolta::test {
namespace {

// The exact text shown when the installer's own resources hold no manifest, in fresh-install and
// update mode alike.
const std::string missingManifest = "安装配置缺失，请从官网下载新版安装器。";
// The detail text stays the same after a failed launch, even in update mode, so both launch tests
// compare against it.
const std::string freshDetail =
    "安装时将下载完整应用和制作资源。语音识别由豆包云端完成，无需下载本地转写模型。\n"
    "安装位置：个人“应用程序”文件夹。";

// The controller's launch never reaches the workspace; opening belongs to the relaunch tests.
class UnusedWorkspace final : public Workspace {
 public:
  // A call is recorded as a test failure instead of being thrown, so the controller carries on and
  // the test's other expectations still report.
  bool isRunning(std::string_view) override {
    ADD_FAILURE() << "workspace probed";
    return false;
  }
  void openApplication(const std::string&, const OpenConfiguration&, OpenCompletion) override {
    ADD_FAILURE() << "workspace asked to open";
  }
};

// Only the target matters to the callers. The other fields are filler that no expectation here
// reads.
UpdateRequest someRequest(const std::string& target) {
  return UpdateRequest{target, 4242, "/tmp/zolta-permit", "5b7d1e94-3c28-4f0a-8e61-2d9c7a40b5f3",
                       std::nullopt};
}

// Nothing here starts the download. The tests need the object only for its presence, its identity
// and whether it has been stopped.
std::shared_ptr<ResumableDownload> makeDownloader(const TempDir& folder) {
  return std::make_shared<ResumableDownload>(folder / "x.dmg.part", 2000000);
}

class InstallerTest : public ::testing::Test {
 protected:
  // Builds the surroundings of a controller with no outside influence: the manifest comes from the
  // given loader, the process environment is empty, and the hand-off only records who asked for
  // it. Tests replace single members afterwards.
  InstallerEnvironment withManifest(std::function<Payload()> loader = validTestPayload) {
    InstallerEnvironment environment;
    environment.loadManifest = std::move(loader);
    // An empty map keeps variables set on the machine running the tests from changing how the
    // launch goes.
    environment.processEnvironment = [] { return std::map<std::string, std::string>{}; };
    environment.handoffSequence = [this](Installer& installer) { handedOff.push_back(&installer); };
    return environment;
  }

  TempDir folder;
  UnusedWorkspace workspace;
  // The harness is given the workspace and the view refers into the harness, so these members must
  // stay declared in this order: each is built after the one it uses and destroyed before it.
  ControllerHarness harness{workspace};
  TestView& view = *harness.view;
  std::vector<Installer*> handedOff;
};

// The view is checked without draining the queue, so a launch must set its state directly and
// leave nothing pending, neither on the main queue nor in the background.
TEST_F(InstallerTest, FreshInstallLaunchIsReady) {
  Installer& installer = harness.make(std::nullopt, withManifest());
  installer.applicationDidFinishLaunching();

  EXPECT_EQ(view.message, "准备安装 Zolta");
  EXPECT_EQ(view.detail, freshDetail);
  EXPECT_EQ(view.buttonTitle, "下载并安装");
  EXPECT_TRUE(view.buttonEnabled);
  EXPECT_EQ(view.progress, 0);
  EXPECT_EQ(view.timesBroughtToFront, 1);
  EXPECT_FALSE(installer.busy);
  EXPECT_FALSE(installer.completed);
  ASSERT_TRUE(installer.payload);
  EXPECT_EQ(installer.payload->sha256, validTestPayload().sha256);
  EXPECT_TRUE(harness.background.blocks.empty());
  EXPECT_EQ(harness.queue.pending(), 0u);
}

// Without a request the destination lies in the user's own Applications folder. With one it is the
// requested target unchanged, including spaces and non-ASCII characters.
TEST_F(InstallerTest, DestinationAndCacheFollowTheUserFolders) {
  Installer& fresh = harness.make(std::nullopt, withManifest());
  EXPECT_EQ(fresh.destination(), homeFolder() + "/Applications/ZoltaNext.app");
  EXPECT_EQ(Installer::cache(), cachesFolder() + "/" + std::string(zoltaInstallerIdentifier));
  Installer& update = harness.make(someRequest("/srv/Zolta 测试.app"), withManifest());
  EXPECT_EQ(update.destination(), "/srv/Zolta 测试.app");
}

// One way for a launch to fail. The expected message is a function called inside the test, so a
// case can obtain its text by provoking the same error again instead of repeating the wording.
struct LaunchFailureCase {
  const char* name;
  bool updateMode;
  std::function<Payload()> loader;  // empty: the installer's own resources, which the test build lacks
  std::map<std::string, std::string> environment;
  std::function<std::string()> expectedMessage;
};

void PrintTo(const LaunchFailureCase& scenario, std::ostream* out) {
  *out << scenario.name;
}

// Changes only the address of the valid test payload, leaving validate() a single field to object
// to.
Payload invalidPayload() {
  Payload payload = validTestPayload();
  payload.url = "http://example.com/downloads/files/ZoltaNext.dmg";
  return payload;
}

std::string validationMessage() {
  try {
    invalidPayload().validate();
  } catch (...) {
    return describe(std::current_exception());
  }
  // Reached only if nothing was thrown. This text matches no message of the view, so the test then
  // fails visibly.
  return "validation passed";
}

class LaunchFailureTest : public InstallerTest, public ::testing::WithParamInterface<LaunchFailureCase> {};

TEST_P(LaunchFailureTest, ShowsTheMessageAndDisablesTheButton) {
  const LaunchFailureCase& scenario = GetParam();
  // A case written with {} holds an empty std::function, which tests false and selects the real
  // loadPayload.
  InstallerEnvironment environment =
      withManifest(scenario.loader ? scenario.loader : [] { return loadPayload(); });
  // This has to follow withManifest, which installs an empty environment of its own. The map is
  // copied into the function, so it does not depend on the scenario.
  environment.processEnvironment = [variables = scenario.environment] { return variables; };
  // The target is never reached: every case fails before the target checks.
  Installer& installer = harness.make(
      scenario.updateMode ? std::optional(someRequest(folder / "ZoltaNext.app")) : std::nullopt, environment);
  installer.applicationDidFinishLaunching();

  EXPECT_EQ(view.message, scenario.expectedMessage());
  EXPECT_FALSE(view.buttonEnabled);
  EXPECT_EQ(view.buttonTitle, "下载并安装");
  EXPECT_EQ(view.detail, freshDetail);
  EXPECT_EQ(view.timesBroughtToFront, 1);
  EXPECT_FALSE(installer.busy);
  EXPECT_FALSE(installer.originalIdentity);
  EXPECT_TRUE(harness.background.blocks.empty()) << "no hand-off may start";
  // As nothing is under way, the window closes without an alert.
  EXPECT_TRUE(installer.windowShouldClose());
  EXPECT_TRUE(view.alerts.empty());
}

// The payload of the case using this is valid, so the failure can come only from this variable
// being set with nothing beside it.
const std::map<std::string, std::string> brokenAcceptance{{"ZOLTA_REBUILD_SMOKE", "1"}};

INSTANTIATE_TEST_SUITE_P(
    Launch, LaunchFailureTest,
    ::testing::Values(
        LaunchFailureCase{"MissingManifestFresh", false, {}, {}, [] { return missingManifest; }},
        LaunchFailureCase{"MissingManifestUpdate", true, {}, {}, [] { return missingManifest; }},
        LaunchFailureCase{"InvalidManifest", false, invalidPayload, {}, validationMessage},
        LaunchFailureCase{"UndecodableManifest",
                          false,
                          [] { return Payload::decode("{\"url\": 1}"); },
                          {},
                          [] {
                            // Decoding the same text again yields the decoder's own message. The
                            // number 1 stands where the address should be a string.
                            try {
                              Payload::decode("{\"url\": 1}");
                            } catch (...) {
                              return describe(std::current_exception());
                            }
                            return std::string("decoded");
                          }},
        LaunchFailureCase{"BrokenAcceptanceEnvironment", true, validTestPayload, brokenAcceptance,
                          [] { return std::string("隔离验收目录无效，更新已停止。"); }}),
    [](const auto& p) { return std::string(p.param.name); });

// Two reports are queued, yet the view keeps its launch text until drain() runs both. The later
// one then stands, with progress 0.16. A third report without a fraction replaces the message and
// leaves 0.16 in place.
TEST_F(InstallerTest, ReportsTakeEffectInOrderOnTheMainQueueOnly) {
  Installer& installer = harness.make(std::nullopt, withManifest());
  installer.applicationDidFinishLaunching();

  installer.update("正在下载 10.0% · 0 / 2 MB", 0.08);
  installer.update("正在下载 20.0% · 0 / 2 MB", 0.16);
  EXPECT_EQ(view.message, "准备安装 Zolta") << "a report never takes effect inside its caller";
  EXPECT_EQ(harness.queue.drain(), 2);
  EXPECT_EQ(view.message, "正在下载 20.0% · 0 / 2 MB");
  EXPECT_DOUBLE_EQ(view.progress, 0.16);

  // Without a fraction only the message changes.
  std::string detailBefore = view.detail;
  installer.update("正在校验…");
  harness.queue.drain();
  EXPECT_EQ(view.message, "正在校验…");
  EXPECT_DOUBLE_EQ(view.progress, 0.16);
  EXPECT_EQ(view.detail, detailBefore);
  EXPECT_EQ(view.buttonTitle, "下载并安装");
  EXPECT_TRUE(view.buttonEnabled);
}

// The failure is sent last, so its message must win over the fifty numbered ones, while progress
// keeps the last reported value, 50 / 100 = 0.5.
TEST_F(InstallerTest, ReportsFromAnotherThreadArriveInOrder) {
  Installer& installer = harness.make(std::nullopt, withManifest());
  installer.applicationDidFinishLaunching();
  std::thread worker([&] {
    for (int step = 1; step <= 50; ++step) installer.update(std::to_string(step), step / 100.0);
    installer.failed(failure("下载失败。"));
  });
  // Joining first guarantees that every report is queued before the test's thread drains them.
  worker.join();
  harness.queue.drain();
  EXPECT_EQ(view.message, "下载失败。");
  EXPECT_DOUBLE_EQ(view.progress, 0.5);
}

// The state of a running download is set by hand, so no network is needed. After the failure the
// controller is idle, has let go of the downloader and offers to continue, while detail and
// progress stay where the download left them.
TEST_F(InstallerTest, FreshInstallFailureOffersARetry) {
  Installer& installer = harness.make(std::nullopt, withManifest());
  installer.applicationDidFinishLaunching();
  installer.busy = true;
  installer.downloader = makeDownloader(folder);
  view.setButtonTitle("暂停下载");
  view.setProgress(0.4);
  view.setDetail("细节");

  installer.failed(failure("网络错误。"));
  EXPECT_TRUE(installer.busy) << "nothing changes before the main queue runs";
  harness.queue.drain();

  EXPECT_FALSE(installer.busy);
  EXPECT_FALSE(installer.downloader);
  EXPECT_FALSE(installer.completed);
  EXPECT_TRUE(view.buttonEnabled);
  EXPECT_EQ(view.buttonTitle, "继续下载并安装");
  EXPECT_EQ(view.message, "网络错误。");
  EXPECT_EQ(view.detail, "细节");
  EXPECT_DOUBLE_EQ(view.progress, 0.4);
}

TEST_F(InstallerTest, PlatformErrorsShowTheirOwnDescription) {
  Installer& installer = harness.make(std::nullopt, withManifest());
  installer.applicationDidFinishLaunching();
  // The error arrives as an exception pointer here, where the other tests pass the error itself.
  // Both ways must end in its description.
  installer.failed(std::make_exception_ptr(posixError(ENOSPC, "/tmp/x")));
  harness.queue.drain();
  EXPECT_EQ(view.message, posixError(ENOSPC, "/tmp/x").description());
}

// The close policy, for closing the window and for quitting alike.
struct CloseCase {
  const char* name;
  bool busy;
  bool downloading;
  // The index of the chosen alert button: 0 is the first, 1 the second, and -1 means the alert was
  // dismissed without a choice.
  int answer;
  bool allowed;
  std::vector<std::string> alertButtons;  // no alert when busy is false
  bool paused;
};

const char* waitText = "正在校验或安装，请等待完成后关闭。";
const char* keepText = "关闭会保留已下载进度，下次打开安装器可继续下载。";

void PrintTo(const CloseCase& scenario, std::ostream* out) {
  *out << scenario.name;
}

class ClosePolicyTest : public InstallerTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosePolicyTest, DecidesWindowCloseAndQuitAlike) {
  const CloseCase& scenario = GetParam();
  // Both ways of closing share one view, which is replaced at the start of each pass. Otherwise
  // the first pass's alert would still be listed and the count of one below would fail for the
  // second.
  for (bool quitting : {false, true}) {
    SCOPED_TRACE(quitting ? "quit" : "close window");
    *harness.view = TestView{};
    Installer& installer = harness.make(std::nullopt, withManifest());
    installer.applicationDidFinishLaunching();
    installer.busy = scenario.busy;
    // The test keeps its own shared pointer, so it can still ask whether the download was stopped
    // and compare identities after the decision.
    auto downloader = scenario.downloading ? makeDownloader(folder) : nullptr;
    installer.downloader = downloader;
    view.alertAnswer = scenario.answer;

    bool allowed = quitting ? installer.applicationShouldTerminate() : installer.windowShouldClose();

    EXPECT_EQ(allowed, scenario.allowed);
    if (!scenario.busy) {
      EXPECT_TRUE(view.alerts.empty());
    } else {
      // This one must be an ASSERT, because the lines after it read the first element.
      ASSERT_EQ(view.alerts.size(), 1u);
      EXPECT_EQ(view.alerts[0].title, "安装尚未完成");
      EXPECT_EQ(view.alerts[0].text, scenario.downloading ? keepText : waitText);
      EXPECT_EQ(view.alerts[0].buttons, scenario.alertButtons);
    }
    if (downloader) {
      EXPECT_EQ(downloader->isStopped(), scenario.paused);
    }
    // A refused close changes no state.
    EXPECT_EQ(installer.busy, scenario.busy);
    // The same is expected when closing is allowed: the download is stopped, but the controller
    // keeps the object and stays busy.
    EXPECT_EQ(installer.downloader, downloader);
  }
}

// The order carries meaning: answer 0 continues the download and answer 1 keeps the progress and
// closes.
const std::vector<std::string> downloadButtons{"继续下载", "保留进度并关闭"};

// Closing is allowed when idle, whatever answer is left over, or when a download is running and
// the answer is 1. Only the latter stops the download. During verification the alert names no
// buttons, and answer 0 leaves the window open.
INSTANTIATE_TEST_SUITE_P(
    Close, ClosePolicyTest,
    ::testing::Values(CloseCase{"NotBusy", false, false, -1, true, {}, false},
                      CloseCase{"NotBusyWithLeftoverAnswer", false, false, 1, true, {}, false},
                      CloseCase{"VerifyingOrWaiting", true, false, 0, false, {}, false},
                      CloseCase{"DownloadKeepProgressAndClose", true, true, 1, true, downloadButtons, true},
                      CloseCase{"DownloadContinue", true, true, 0, false, downloadButtons, false},
                      CloseCase{"DownloadAlertDismissed", true, true, -1, false, downloadButtons, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The decision must rest on the state after the alert, not on the one that raised it. Answer 1
// agreed to stop a download, but by then the downloader is gone and busy is still set, so closing
// now would interrupt the installation.
TEST_F(InstallerTest, NeverQuitsIntoAnInstallationThatStartedDuringTheAlert) {
  Installer& installer = harness.make(std::nullopt, withManifest());
  installer.applicationDidFinishLaunching();
  installer.busy = true;
  installer.downloader = makeDownloader(folder);
  // While the alert is up the download finishes and verification begins.
  view.whileAlertShown = [&] { installer.downloader.reset(); };
  view.alertAnswer = 1;
  EXPECT_FALSE(installer.windowShouldClose());
  EXPECT_TRUE(installer.busy);
}

TEST_F(InstallerTest, ClosingTheLastWindowQuits) {
  EXPECT_TRUE(Installer::applicationShouldTerminateAfterLastWindowClosed());
}

}  // namespace
}  // namespace zolta::test
