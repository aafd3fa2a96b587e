// A fresh install and an update through the controller: the real manifest rules, the real HTTPS server on
// loopback, real squashfs images and zip files, real signatures and real files. Only the window, the queues
// and the running-client query are doubles.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "BuildSettings.h"
#include "Installer/Installer.h"
#include "install/InstallLock.h"
#include "install/SignatureCheck.h"
#include "platform/Error.h"
#include "support/DesktopEntryCheck.h"
#include "support/InstallerDoubles.h"
#include "support/Release.h"
#include "support/SampleBundle.h"
#include "support/TestSupport.h"
#include "test-server/TestServer.h"

namespace zolta {
namespace {

namespace fs = std::filesystem;
using test::exists;

// Answers the running-client query from a script, or by probing a real client process it started.
class ScriptedWorkspace final : public Workspace {
 public:
  // Counts the query first, then runs the hook, and only then works out the answer, so a client
  // that the hook starts is already seen by the same query. Signal 0 delivers nothing; kill() then
  // only tells whether the process exists.
  bool isRunning(std::string_view identifier) override {
    EXPECT_EQ(identifier, zoltaIdentifier);
    int call = ++queries;
    if (onQuery) onQuery(call);
    return (runningFrom > 0 && call >= runningFrom) || (clientPid > 0 && ::kill(clientPid, 0) == 0);
  }
  // Starts no process: it notes the bundle and completes at once, on the caller's thread, with no
  // application and an error. A test can therefore check which bundle the controller wanted open,
  // but not a successful open.
  void openApplication(const std::string& bundle, const OpenConfiguration&,
                       OpenCompletion completion) override {
    opened.push_back(bundle);
    completion(std::nullopt, std::make_exception_ptr(failure("not opened in this test")));
  }

  // The first query has number 1, because the counter is raised before it is read.
  std::atomic<int> queries = 0;
  // With 1 the very first query, the button's, finds a client; with 0 this field plays no part and
  // clientPid alone decides.
  int runningFrom = 0;  // calls from this one on answer "running"
  std::function<void(int call)> onQuery;
  // Stays 0 until a test starts a client. The check for a value above 0 matters, since kill(0, 0)
  // addresses the caller's own process group and would succeed.
  pid_t clientPid = 0;
  std::vector<std::string> opened;
};

// Gives each test a home folder of its own and a server holding the release. Work the controller
// hands to the background waits in the harness until the test runs it, so a test can look at the
// window between a press of the button and its effect.
class InstallFlowTest : public test::ReleaseFixture<> {
 protected:
  // HOME and XDG_CACHE_HOME are settled before a test launches a controller. A cache folder
  // inherited from the caller's environment would take the place of the one under HOME, where
  // cache() looks.
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    server_.start();
    // The server is started before its address is read. The last character of that address is cut
    // off to give the base onto which the payload's own addresses are moved.
    payload_ = test::rebasePayload(release_->payload, server_.url("").substr(0, server_.url("").size() - 1));
  }

  // The manifest is a copy of payload_ taken here, so a test that changes payload_ must do so
  // before this call. The empty process environment keeps the variables of the test run from
  // reaching the controller. The drain applies whatever the launch posted.
  Installer& launch(std::optional<UpdateRequest> request = std::nullopt) {
    InstallerEnvironment environment;
    Payload manifest = payload_;
    environment.loadManifest = [manifest] { return manifest; };
    environment.processEnvironment = [] { return std::map<std::string, std::string>{}; };
    Installer& installer = harness_.make(std::move(request), std::move(environment));
    installer.applicationDidFinishLaunching();
    harness_.queue.drain();
    return installer;
  }

  // Runs the background work that start() handed over, on this thread, then applies its reports.
  void runBackground() {
    // The blocks are moved out before they run, because a block may hand over more work, and
    // growing the vector would invalidate the loop over it. Such later work stays queued for the
    // next call.
    auto blocks = std::move(harness_.background.blocks);
    harness_.background.blocks.clear();
    for (auto& block : blocks) block();
    harness_.queue.drain();
  }

  std::string cache() const { return home_ / ".cache/" + std::string(zoltaInstallerIdentifier); }
  std::string destination() const { return home_ / "Applications/ZoltaNext.app"; }
  // The name follows the digest in payload_, so a test that swaps the digest has to do so before
  // it asks for this path.
  std::string cachedImage() const { return cache() + "/" + payload_.sha256 + ".dmg"; }

  // What a run may leave in the cache: the image, its part file and the lock files; never a staging folder.
  void expectNoLeftovers() const {
    // Iterating over a missing folder throws, and a run that was refused early may not have made
    // one, so both folders are looked at only if they exist.
    if (exists(cache())) {
      for (const auto& entry : fs::directory_iterator(cache())) {
        std::string name = entry.path().filename();
        EXPECT_TRUE(name.ends_with(".dmg") || name.ends_with(".part") || name.ends_with(".lock")) << name;
      }
    }
    if (exists(home_ / "Applications")) {
      for (const auto& entry : fs::directory_iterator(home_ / "Applications")) {
        // Only the staging prefix is forbidden here. A backup, whose name starts with
        // .ZoltaNext-before-, is let through because an update leaves one behind on purpose.
        EXPECT_FALSE(entry.path().filename().string().starts_with(".ZoltaNext-install-")) << entry.path();
      }
    }
  }

  // Tells which release's files stand at the destination. The text keeps its line end, hence the
  // comparisons with "1.0\n" and "2.0\n". The signature is not looked at.
  std::string installedVersion() const {
    return test::readFileText(destination() + "/Contents/Resources/version.txt");
  }

  // Needs the Applications folder to exist, as the iterator throws otherwise. The order of the
  // paths found is unspecified, which does not matter to callers that expect none or one.
  std::vector<std::string> backups() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(home_ / "Applications")) {
      std::string name = entry.path().filename();
      if (name.starts_with(".ZoltaNext-before-")) found.push_back(entry.path());
    }
    return found;
  }

  test::TempDir home_;
  // Built together with the fixture, before SetUp() runs, so release_ has to be ready by then.
  test::TestServer server_{release_->files(), test::testPki("tls-server.pem"),
                           test::testPki("tls-server.key")};
  Payload payload_;
  ScriptedWorkspace workspace_;
  // Holds on to workspace_, which is therefore declared before it and destroyed after it.
  test::ControllerHarness harness_{workspace_};
};

TEST_F(InstallFlowTest, FreshInstallFromAnEmptyCache) {
  Installer& installer = launch();
  installer.start();
  // Nothing has been fetched yet: start() has only queued the work, and the button already offers
  // the pause.
  EXPECT_EQ(harness_.view->buttonTitle, "暂停下载");
  EXPECT_TRUE(harness_.view->buttonEnabled);
  runBackground();

  EXPECT_TRUE(installer.completed);
  EXPECT_FALSE(installer.busy);
  EXPECT_EQ(harness_.view->message, "安装完成");
  EXPECT_DOUBLE_EQ(harness_.view->progress, 1.0);
  EXPECT_EQ(harness_.view->buttonTitle, "打开 Zolta");
  EXPECT_TRUE(harness_.view->buttonEnabled);
  EXPECT_EQ(harness_.view->detail, "应用与制作资源已安装完成。\n你的原工程与账户数据保持不变。");
  EXPECT_EQ(installedVersion(), "2.0\n");
  EXPECT_NO_THROW(verifyApplication(destination()));
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(exists(cachedImage()));
  EXPECT_FALSE(exists(cachedImage() + ".part"));
  expectNoLeftovers();
  // The texts of the way there, in order.
  auto& shown = harness_.view->messages;
  // The neighbours of this text prove the order: the last download report reads 100.0% before the
  // check begins, and the installation starts only after the check.
  auto verifying = std::find(shown.begin(), shown.end(), "正在校验安装包…");
  ASSERT_NE(verifying, shown.end());
  EXPECT_TRUE(std::prev(verifying)->starts_with("正在下载 100.0% · "));
  EXPECT_EQ(*std::next(verifying), "正在安装应用和制作资源…");
  // In a fresh install the user opens the application with the button.
  EXPECT_TRUE(workspace_.opened.empty());
  // With the run completed, the same button opens the application instead of installing again.
  installer.start();
  harness_.queue.drain();
  EXPECT_EQ(workspace_.opened, std::vector<std::string>{destination()});
}

// The desktop learns of the installed application, at the default place of a home without XDG_DATA_HOME.
TEST_F(InstallFlowTest, AFreshInstallGivesTheDesktopAnEntryForTheInstalledApplication) {
  test::ScopedVariable dataHome("XDG_DATA_HOME", "");
  Installer& installer = launch();
  installer.start();
  runBackground();
  ASSERT_TRUE(installer.completed) << harness_.view->message;
  const std::string entry = home_ / ".local/share/applications/com.zolta.test.next.desktop";
  // The entry must name the program inside the installed bundle, not the staged copy it was made
  // from.
  EXPECT_EQ(test::desktopEntryValue(entry, "Exec"), destination() + "/Contents/MacOS/ZoltaNext");
  EXPECT_EQ(test::desktopEntryValue(entry, "Name"), "ZoltaNext");
  EXPECT_EQ(test::desktopEntryComplaints(entry), "");
  EXPECT_EQ(harness_.view->message, "安装完成");
}

TEST_F(InstallFlowTest, AFinishedImageInTheCacheIsInstalledWithoutARequest) {
  test::TempDir unused;
  fs::create_directories(cache());
  fs::copy_file(release_->image(), cachedImage());
  Installer& installer = launch();
  installer.start();
  runBackground();
  EXPECT_TRUE(installer.completed);
  // The image was found under its digest's name and passed the check, so the server was never
  // asked.
  EXPECT_TRUE(server_.requests().empty());
  expectNoLeftovers();
}

TEST_F(InstallFlowTest, PauseKeepsTheBytesAndResumeShowsTheRightPercentageAtOnce) {
  // The server stops sending after half of the image, so the part file comes to rest at a known
  // size and the pause always falls at the same byte.
  server_.setFault({test::Fault::Kind::stall, payload_.bytes / 2, 0}, 1);
  Installer& installer = launch();
  installer.start();
  // runBackground() would block this thread in the stalled download. The block runs on a thread of
  // its own instead, leaving this one free to press the button.
  auto blocks = std::move(harness_.background.blocks);
  harness_.background.blocks.clear();
  std::thread download(blocks.at(0));
  std::string part = cachedImage() + ".part";
  // Waits at most 400 times 25 ms, that is 10 seconds. The existence test comes first because
  // file_size() throws for a missing file.
  for (int i = 0; i < 400 && !(exists(part) && fs::file_size(part) == std::uintmax_t(payload_.bytes / 2));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(fs::file_size(part), std::uintmax_t(payload_.bytes / 2));
  harness_.queue.drain();
  installer.start();  // the button reads "暂停下载" now
  // A pause is only a request until the download thread has ended. The button stays off meanwhile,
  // and comes back once that thread's last report is applied below.
  EXPECT_FALSE(harness_.view->buttonEnabled);
  download.join();
  harness_.queue.drain();
  EXPECT_FALSE(installer.busy);
  EXPECT_EQ(installer.downloader, nullptr);
  EXPECT_EQ(harness_.view->buttonTitle, "继续下载");
  EXPECT_TRUE(harness_.view->buttonEnabled);
  EXPECT_EQ(harness_.view->message, "已暂停，下载进度已保留。");
  EXPECT_EQ(fs::file_size(part), std::uintmax_t(payload_.bytes / 2));

  // Cleared so that the front message below is the first one shown after the resume.
  harness_.view->messages.clear();
  installer.start();
  runBackground();
  EXPECT_TRUE(installer.completed);
  ASSERT_FALSE(harness_.view->messages.empty());
  // For an image of 1,000,001 bytes the kept half is 500,000, which is 49.99995 percent and prints
  // as 50.0%. A display that began again at 0.0% would fail here.
  char expected[64];
  std::snprintf(expected, sizeof expected, "正在下载 %.1f%%",
                double(payload_.bytes / 2) / double(payload_.bytes) * 100);
  EXPECT_TRUE(harness_.view->messages.front().starts_with(expected)) << harness_.view->messages.front();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The kept bytes have the offsets 0 to half minus 1, so the offset of the first missing byte
  // equals the size of the part file.
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(payload_.bytes / 2) + "-");
}

TEST_F(InstallFlowTest, ANewInstallerResumesTheDownloadFromThePartFile) {
  fs::create_directories(cache());
  std::string image = test::readFileText(release_->image());
  // These are the image's true first bytes, offsets 0 to 699,999. They have to be, since the
  // digest covers the whole file and a wrong beginning would fail the check after the download.
  test::writeFile(cachedImage() + ".part", image.substr(0, 700'000));
  Installer& installer = launch();
  installer.start();
  runBackground();
  EXPECT_TRUE(installer.completed);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "bytes=700000-");
}

TEST_F(InstallFlowTest, ACorruptCachedImageIsDeletedAndFetchedAgainOnTheNextClick) {
  fs::create_directories(cache());
  std::string image = test::readFileText(release_->image());
  // One byte in the middle changes and the length stays, so the size still matches and only the
  // digest can tell.
  image[image.size() / 2] ^= 0x5A;
  test::writeFile(cachedImage(), image);
  Installer& installer = launch();
  installer.start();
  runBackground();
  EXPECT_FALSE(installer.completed);
  EXPECT_EQ(harness_.view->message, "安装包校验不一致，请重新下载。");
  EXPECT_EQ(harness_.view->buttonTitle, "继续下载并安装");
  EXPECT_FALSE(exists(cachedImage()));
  EXPECT_FALSE(exists(destination()));
  // The first click ends with the deletion and the message. The download waits for the next click,
  // which finds no image and fetches all of it.
  EXPECT_TRUE(server_.requests().empty());

  installer.start();
  runBackground();
  EXPECT_TRUE(installer.completed);
  EXPECT_EQ(server_.requests().size(), 1u);
  expectNoLeftovers();
}

TEST_F(InstallFlowTest, AnApplicationOfAnotherTeamIsRefusedAndNothingIsInstalled) {
  fs::create_directories(cache());
  // The manifest takes the digest and size of the foreign image, so those checks pass and the
  // refusal has to come from the signature. Both are set before cachedImage() and launch() read
  // them.
  payload_.sha256 = foreign().payload.sha256;
  payload_.bytes = foreign().payload.bytes;
  fs::copy_file(foreign().image(), cachedImage());
  Installer& installer = launch();
  installer.start();
  runBackground();
  EXPECT_EQ(harness_.view->message, "安装校验未通过（codesign）。原应用已保留，请重试。");
  EXPECT_FALSE(exists(destination()));
  // Not a size or digest mismatch: the image stays for the next attempt.
  EXPECT_TRUE(exists(cachedImage()));
  expectNoLeftovers();
}

TEST_F(InstallFlowTest, ASecondInstallerOnTheSameDestinationFailsAtOnceAndChangesNothing) {
  fs::create_directories(cache());
  fs::copy_file(release_->image(), cachedImage());
  // Another installer process holds the destination's install lock.
  int ready[2], release[2];
  // The child writes to the first pipe once it holds the lock and then waits on the second, so the
  // lock is held for exactly as long as the parent needs it.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t other = ::fork();
  if (other == 0) {
    // The child leaves through _exit(), which runs no destructors: the fixture's folder and server
    // remain the parent's, and the lock ends with the process.
    InstallLock lock = InstallLock::acquire(cache(), destination());
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the lock is taken; without this the installer below could get to it first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  Installer& installer = launch();
  installer.start();
  runBackground();
  EXPECT_EQ(harness_.view->message, "另一个安装器正在更新此应用，请稍后重试。");
  EXPECT_FALSE(exists(destination()));
  EXPECT_TRUE(exists(cachedImage()));
  (void)!::write(release[1], &byte, 1);
  ::waitpid(other, nullptr, 0);

  // The other process has been waited for, so its lock is gone and the same controller can simply
  // try again.
  installer.start();
  runBackground();
  EXPECT_TRUE(installer.completed);
}

TEST_F(InstallFlowTest, AClientStartedDuringTheCopyStopsTheRunBeforeTheSwap) {
  fs::create_directories(fs::path(destination()).parent_path());
  fs::copy(release_->v1(), destination(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(cache());
  fs::copy_file(release_->image(), cachedImage());
  // Queries: the button's, the one before the copy, then the one right after it. A real client starts from
  // the destination just before the third.
  workspace_.onQuery = [&](int call) {
    if (call != 3) return;
    // The shell leaves the client in the background and prints its process number. The client's
    // output goes to /dev/null so that it does not hold open the pipe from which runProgram()
    // reads.
    auto result = test::runProgram(
        "/bin/sh", {"-c", "\"$0\" >/dev/null 2>&1 & echo $!", destination() + "/Contents/MacOS/ZoltaNext"});
    // Set inside the hook, so this third query already answers that the client is running.
    workspace_.clientPid = std::stoi(result.out);
  };
  Installer& installer = launch();
  installer.start();
  runBackground();
  EXPECT_EQ(harness_.view->message, "客户端已重新打开，请正常退出后重试更新。");
  EXPECT_EQ(installedVersion(), "1.0\n");
  // No backup means that the old application was never moved aside: the run stopped before the
  // swap, not after a swap that was undone.
  EXPECT_TRUE(backups().empty());
  expectNoLeftovers();
  test::stopClient(workspace_.clientPid);
}

TEST_F(InstallFlowTest, TheClientRunningWhenTheButtonIsPressedOnlyShowsAMessage) {
  workspace_.runningFrom = 1;
  Installer& installer = launch();
  installer.start();
  EXPECT_EQ(harness_.view->message, "请先正常退出已打开的 Zolta，再安装。");
  EXPECT_TRUE(harness_.view->buttonEnabled);
  EXPECT_FALSE(installer.busy);
  // The refusal comes before any work is queued, so there is nothing to undo.
  EXPECT_TRUE(harness_.background.blocks.empty());
}

// The hand-off mode with a package the client prepared beside its permit; the hand-off itself is authorized
// by the test.
class PreparedPayloadTest : public InstallFlowTest {
 protected:
  // Puts version 1.0 at the destination and the package beside the permit's path. The permit
  // itself is not written, as these tests authorize the hand-off directly. It has to run before
  // the launch, which records the identity of the target.
  UpdateRequest request(const std::string& package) {
    fs::create_directories(fs::path(destination()).parent_path());
    fs::copy(release_->v1(), destination(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::string permitFolder = home_ / "permit";
    fs::create_directories(permitFolder);
    std::string name = fs::path(package).filename();
    fs::copy_file(package, permitFolder + "/" + name);
    return UpdateRequest{destination(), 4242, permitFolder + "/permit",
                         "5b7d1e94-3c28-4f0a-8e61-2d9c7a40b5f3", permitFolder + "/" + name};
  }

  void expectUpdated(Installer& installer) {
    EXPECT_TRUE(installer.completed);
    EXPECT_EQ(installedVersion(), "2.0\n");
    auto previous = backups();
    ASSERT_EQ(previous.size(), 1u);
    EXPECT_EQ(test::readFileText(previous[0] + "/Contents/Resources/version.txt"), "1.0\n");
    // The package beside the permit was used, so nothing was downloaded.
    EXPECT_TRUE(server_.requests().empty());
    // Completion in the hand-off mode opens the installed client at once.
    EXPECT_EQ(workspace_.opened, std::vector<std::string>{destination()});
    expectNoLeftovers();
  }
};

TEST_F(PreparedPayloadTest, IncrementalZip) {
  Installer& installer = launch(request(release_->zip()));
  EXPECT_EQ(harness_.view->buttonTitle, "开始更新");
  // Authorizing the hand-off sets the installation going by itself; the button is not pressed.
  installer.authorizeHandoff();
  runBackground();
  expectUpdated(installer);
}

TEST_F(PreparedPayloadTest, DiskImage) {
  Installer& installer = launch(request(release_->image()));
  installer.authorizeHandoff();
  runBackground();
  expectUpdated(installer);
}

TEST_F(PreparedPayloadTest, StartRefusesBeforeTheHandOffIsAuthorized) {
  Installer& installer = launch(request(release_->zip()));
  // The launch leaves the controller busy while it waits for the old client. Clearing that by hand
  // lets the press get as far as the check for the authorization.
  installer.busy = false;
  installer.start();
  harness_.queue.drain();
  EXPECT_EQ(harness_.view->message, "更新许可未完成，请从客户端重新发起更新。");
  EXPECT_EQ(harness_.view->buttonTitle, "请从客户端重新发起更新");
  EXPECT_EQ(installedVersion(), "1.0\n");
}

TEST_F(PreparedPayloadTest, ATargetReplacedAfterLaunchIsNotOverwritten) {
  Installer& installer = launch(request(release_->zip()));
  // Another bundle now stands at the target's path.
  fs::rename(destination(), home_ / "Applications/moved.app");
  // The copy has the same content and a valid signature, so only the identity recorded at launch
  // can tell it from the first bundle.
  fs::copy(home_ / "Applications/moved.app", destination(),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  installer.authorizeHandoff();
  runBackground();
  EXPECT_EQ(harness_.view->message, "现有应用已发生变化，请从客户端重新检查更新。");
  EXPECT_EQ(installedVersion(), "1.0\n");
  // Both bundles are version 1.0, so the absence of a backup is what shows that no swap took
  // place.
  EXPECT_TRUE(backups().empty());
}

}  // namespace
}  // namespace zolta
