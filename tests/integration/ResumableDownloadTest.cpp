#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BuildSettings.h"
#include "payload/Digest.h"
#include "payload/ResumableDownload.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/HttpsTransfer.h"
#include "platform/TransferTimeouts.h"
#include "support/TestSupport.h"
#include "support/UnansweredPort.h"
#include "test-server/TestServer.h"

namespace zolta {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::TempDir;

constexpr const char* invalidSource = "下载地址无效。";
constexpr const char* partFileLink = "下载缓存路径异常。";
constexpr const char* lockFileFailure = "无法保存下载进度，请检查磁盘空间和权限。";
constexpr const char* lockHeld = "另一个 Zolta 安装器正在下载，请先关闭它。";
constexpr const char* partTooLarge = "下载缓存大小异常，请从官网下载新版安装器。";
constexpr const char* grewTooLarge = "下载大小异常，已停止安装。";
constexpr const char* cannotResume = "下载源暂不支持继续下载，进度已保留，请稍后重试。";
constexpr const char* diskFailure = "无法保存安装包，请检查磁盘空间和权限；已下载进度保留。";
constexpr const char* networkFailure = "网络暂时不可用，下载进度已保留。恢复网络后点击“继续下载”。";

// The waits of a run whose nine transfers all fail.
const std::vector<std::chrono::milliseconds> wholeRetrySchedule{2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s};

// Time-outs far shorter than the product's 15 s and 30 s, and apart from each other, so that a test can tell
// which one ended a transfer.
constexpr std::chrono::seconds quickConnect = 1s;
constexpr std::chrono::seconds quickLowSpeed = 2s;
constexpr TransferTimeouts quickTimeouts(quickConnect, 1, quickLowSpeed);

// A stalling server stops after a single byte of the body. libcurl recomputes the speed once a second as an
// average over the last few seconds: after many bytes a stall would count as slow only once they had left
// that window, after one byte the average falls below 1 byte/s within two seconds.
constexpr std::int64_t bytesBeforeTheStall = 1;
constexpr std::chrono::seconds stallNoticedWithin = 2s;

// A transfer ends a little early by libcurl's count of whole milliseconds, and somewhat late on a busy
// machine.
constexpr std::chrono::milliseconds countedEarly = 100ms;
constexpr std::chrono::seconds busyMachine = 1s;
// So a connect that waited for the low-speed time-out instead ends too late.
static_assert(quickConnect + busyMachine <= quickLowSpeed);

// Checks that a transfer that took `took` was ended by `timeOut`, which libcurl needs up to `noticedWithin`
// to start counting.
void expectEndedBy(std::chrono::steady_clock::duration took, std::chrono::seconds timeOut,
                   std::chrono::seconds noticedWithin) {
  EXPECT_GE(took, timeOut - countedEarly);
  EXPECT_LT(took, timeOut + noticedWithin + busyMachine);
}

std::string randomBytes(std::size_t size) {
  std::mt19937_64 generator(size);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// What one run did: its outcome (true, false or the failure's description) and what it reported.
struct RunResult {
  std::string outcome;
  std::vector<std::int64_t> progress;            // sizes reported while transferring
  std::vector<std::chrono::milliseconds> waits;  // each wait between transfers, summed from its ticks
  int ticks = 0;
  std::string cause;  // of a failure, as the log records it
};

// The failure's cause, for the log, goes to `cause`.
std::string describeRun(ResumableDownload& download, const std::string& url,
                        const ResumableDownload::Progress& progress, std::string* cause = nullptr) {
  try {
    return download.run(url, progress) ? "true" : "false";
  } catch (const Error& e) {
    if (cause != nullptr) *cause = e.cause();
    return e.description();
  }
}

class ResumableDownloadTest : public ::testing::Test {
 protected:
  ResumableDownloadTest() { test::writeFile(served / "image.dmg", source); }
  void SetUp() override { server.start(); }

  // A run whose waits between retries are recorded instead of slept.
  RunResult runRecorded(std::int64_t expectedBytes, const std::string& url,
                        const std::function<void(ResumableDownload&, int tick)>& onTick = {}) {
    RunResult result;
    std::shared_ptr<ResumableDownload> download;
    ResumableDownload::Timing timing;
    timing.timeouts = timeouts;
    timing.sleep = [&](std::chrono::milliseconds tick) {
      EXPECT_EQ(tick, 200ms);
      result.waits.back() += tick;
      ++result.ticks;
      if (onTick) onTick(*download, result.ticks);
    };
    download = std::make_shared<ResumableDownload>(part, expectedBytes, timing);
    result.outcome = describeRun(
        *download, url,
        [&](std::int64_t bytes, bool reconnecting) {
          if (reconnecting) {
            result.waits.push_back(0ms);
          } else {
            result.progress.push_back(bytes);
          }
        },
        &result.cause);
    return result;
  }
  RunResult runRecorded() { return runRecorded(size(), server.url("image.dmg")); }

  std::int64_t size() const { return static_cast<std::int64_t>(source.size()); }
  std::string prefix(std::size_t length) const { return source.substr(0, length); }
  std::size_t requestCount() const { return server.requests().size(); }

  const std::string source = randomBytes(3 * 1024 * 1024 + 17);
  TempDir served;
  TempDir cache;
  const std::string part = cache / "downloads/image.dmg.part";
  test::TestServer server{served.path(), test::testPki("tls-server.pem"), test::testPki("tls-server.key")};
  TransferTimeouts timeouts;  // what runRecorded gives the download
};

TEST_F(ResumableDownloadTest, DownloadsTheWholeFileAndReportsItsSize) {
  RunResult result = runRecorded();
  EXPECT_EQ(result.outcome, "true");
  EXPECT_EQ(digest(part), sha256Hex(source));
  ASSERT_FALSE(result.progress.empty());
  EXPECT_EQ(result.progress.back(), size());
  EXPECT_TRUE(result.waits.empty());
  ASSERT_EQ(requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].range, "");
  EXPECT_TRUE(test::exists(part + ".lock"));
}

TEST_F(ResumableDownloadTest, CompletePartFileNeedsNoRequest) {
  createDirectories(cache / "downloads");
  test::writeFile(part, source);
  RunResult result = runRecorded();
  EXPECT_EQ(result.outcome, "true");
  EXPECT_TRUE(result.progress.empty());
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(ResumableDownloadTest, OversizePartFileIsRefusedAndKept) {
  createDirectories(cache / "downloads");
  test::writeFile(part, source + "x");
  EXPECT_EQ(runRecorded().outcome, partTooLarge);
  EXPECT_EQ(test::readFileText(part), source + "x");
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(ResumableDownloadTest, ResumesAfterADroppedConnection) {
  server.setFault({Fault::Kind::dropAfter, 1000000}, 1);
  RunResult result = runRecorded();
  EXPECT_EQ(result.outcome, "true");
  EXPECT_EQ(digest(part), sha256Hex(source));
  EXPECT_EQ(result.waits, std::vector<std::chrono::milliseconds>{2s});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=1000000-");
}

TEST_F(ResumableDownloadTest, FollowsARedirectOnTheSameHost) {
  server.setFault({Fault::Kind::redirectHttps}, 1);
  EXPECT_EQ(runRecorded().outcome, "true");
  EXPECT_EQ(test::readFileText(part), source);
  EXPECT_EQ(requestCount(), 2u);
}

// Every kind of network failure takes the retry path: nine transfers with the whole schedule of waits between
// them, then the network message, and the bytes already on disk stay.
struct NetworkFailure {
  const char* name;
  Fault fault;
  std::int64_t extraExpected;  // how much more than the served file the run expects
  std::size_t requestsPerTransfer;
  const char* cause;  // what the failure's cause, which the log records, says of the last transfer
};

void PrintTo(const NetworkFailure& failure, std::ostream* out) {
  *out << failure.name;
}

class NetworkFailures : public ResumableDownloadTest, public ::testing::WithParamInterface<NetworkFailure> {};

TEST_P(NetworkFailures, RetryOnTheScheduleAndKeepTheBytes) {
  const NetworkFailure& failure = GetParam();
  server.setFault(failure.fault);
  createDirectories(cache / "downloads");
  test::writeFile(part, prefix(1000));

  RunResult result = runRecorded(size() + failure.extraExpected, server.url("image.dmg"));

  EXPECT_EQ(result.outcome, networkFailure);
  EXPECT_NE(result.cause.find(failure.cause), std::string::npos) << result.cause;
  EXPECT_TRUE(result.cause.starts_with("9 transfers failed, the last with ")) << result.cause;
  EXPECT_EQ(result.waits, wholeRetrySchedule);
  EXPECT_EQ(requestCount(), 9 * failure.requestsPerTransfer);
  for (const auto& request : server.requests()) EXPECT_TRUE(request.overTls) << "plain http was followed";
  std::string kept = test::readFileText(part);
  EXPECT_EQ(kept, failure.extraExpected > 0 ? source : prefix(1000));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NetworkFailures,
    ::testing::Values(
        NetworkFailure{"ServerError",
                       {Fault::Kind::status, 0, 500},
                       0,
                       1,
                       "curl status 22 (HTTP response code said error), HTTP status 500"},
        NetworkFailure{
            "NotFound", {Fault::Kind::status, 0, 404}, 0, 1, ", HTTP status 404 (not on the server)"},
        NetworkFailure{"RedirectToPlainHttp", {Fault::Kind::redirectHttp}, 0, 1, "curl status 1 ("},
        NetworkFailure{
            "EndlessRedirectsStopAfterThree", {Fault::Kind::redirectHttps}, 0, 4, "curl status 47 ("},
        NetworkFailure{"CompleteTransferOfAShortFile", {}, 10, 1, ", HTTP status 416"}),
    [](const ::testing::TestParamInfo<NetworkFailure>& failure) { return std::string(failure.param.name); });

// A network that goes silent, each way the transfer has a time-out for: the transfer ends with curl's
// time-out status once that time-out is up, not earlier and not after the product's far longer one, and keeps
// the bytes that came before.
struct SilentNetwork {
  const char* name;
  enum class Kind { stalledServer, unansweredConnect } kind;
  std::chrono::seconds timeOut;  // the one that must end the transfer
  std::chrono::seconds noticedWithin;
  std::int64_t bytesKept;
};

void PrintTo(const SilentNetwork& silence, std::ostream* out) {
  *out << silence.name;
}

class SilentNetworks : public ResumableDownloadTest, public ::testing::WithParamInterface<SilentNetwork> {};

TEST_P(SilentNetworks, EndTheTransferWithCurlsTimeOutWhenItsTimeIsUp) {
  const SilentNetwork& silence = GetParam();
  std::optional<test::UnansweredPort> unanswered;
  std::string url = server.url("image.dmg");
  if (silence.kind == SilentNetwork::Kind::stalledServer) {
    server.setFault({Fault::Kind::stall, bytesBeforeTheStall});
  } else {
    unanswered.emplace();
    ASSERT_FALSE(unanswered->answersWithin(500ms)) << "a connect to the full accept queue completed";
    url = "https://127.0.0.1:" + std::to_string(unanswered->port()) + "/downloads/files/image.dmg";
  }
  createDirectories(cache / "downloads");
  HttpsTransfer transfer({url, std::string(zoltaCaBundle)}, part, size(), quickTimeouts);

  auto started = std::chrono::steady_clock::now();
  int status = transfer.run(200ms, [] {});
  auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(status, CURLE_OPERATION_TIMEDOUT);
  expectEndedBy(took, silence.timeOut, silence.noticedWithin);
  EXPECT_EQ(test::readFileText(part), prefix(static_cast<std::size_t>(silence.bytesKept)));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SilentNetworks,
    ::testing::Values(SilentNetwork{"StalledServer", SilentNetwork::Kind::stalledServer, quickLowSpeed,
                                    stallNoticedWithin, bytesBeforeTheStall},
                      SilentNetwork{"UnansweredConnect", SilentNetwork::Kind::unansweredConnect, quickConnect,
                                    0s, 0}),
    [](const ::testing::TestParamInfo<SilentNetwork>& silence) { return std::string(silence.param.name); });

// A transfer that timed out is a network failure like any other: retried on the schedule with its bytes kept,
// and when it was the last try the run ends with the network message. The server fails at once until the
// last try, which it stalls.
TEST_F(ResumableDownloadTest, ATimedOutLastTransferEndsTheRunWithTheNetworkMessage) {
  timeouts = quickTimeouts;
  server.setFault({Fault::Kind::status, 0, 500});
  createDirectories(cache / "downloads");
  test::writeFile(part, prefix(1000));

  std::chrono::steady_clock::time_point lastTick;  // waits are not slept: the last tick starts the last try
  RunResult result = runRecorded(size(), server.url("image.dmg"), [&](ResumableDownload&, int) {
    if (requestCount() == 8) server.setFault({Fault::Kind::stall, bytesBeforeTheStall}, 1);
    lastTick = std::chrono::steady_clock::now();
  });
  auto lastTryTook = std::chrono::steady_clock::now() - lastTick;

  EXPECT_EQ(result.outcome, networkFailure);
  EXPECT_TRUE(result.cause.starts_with("9 transfers failed, the last with curl status 28 ")) << result.cause;
  EXPECT_EQ(result.waits, wholeRetrySchedule);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests.back().range, "bytes=1000-");
  EXPECT_EQ(test::readFileText(part), prefix(1000 + bytesBeforeTheStall));
  expectEndedBy(lastTryTook, quickLowSpeed, stallNoticedWithin);
}

TEST_F(ResumableDownloadTest, AServerThatCannotResumeKeepsTheProgress) {
  server.setFault({Fault::Kind::ignoreRanges});
  createDirectories(cache / "downloads");
  test::writeFile(part, prefix(1000));
  EXPECT_EQ(runRecorded().outcome, cannotResume);
  EXPECT_EQ(test::readFileText(part), prefix(1000));
  ASSERT_EQ(requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].range, "bytes=1000-");
}

TEST_F(ResumableDownloadTest, ALongerBodyNeverGrowsThePartFileBeyondItsSize) {
  server.setFault({Fault::Kind::longerBody, 5000});
  createDirectories(cache / "downloads");
  test::writeFile(part, prefix(1000));
  RunResult result = runRecorded();
  EXPECT_EQ(result.outcome, grewTooLarge);
  EXPECT_EQ(test::readFileText(part), source);  // served bytes up to the expected size
  EXPECT_EQ(requestCount(), 1u);

  // The next run finds a complete file; its digest decides whether it is any good.
  EXPECT_EQ(runRecorded().outcome, "true");
  EXPECT_EQ(requestCount(), 1u);
}

TEST_F(ResumableDownloadTest, AShorterCompleteAnswerIsResumedAfterAWait) {
  server.setFault({Fault::Kind::shorterBody, 5000}, 1);
  RunResult result = runRecorded();
  EXPECT_EQ(result.outcome, "true");
  EXPECT_EQ(test::readFileText(part), source);
  EXPECT_EQ(result.waits.size(), 1u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(size() - 5000) + "-");
}

TEST_F(ResumableDownloadTest, BadSourcesAreRefusedBeforeTheDiskIsTouched) {
  std::string port = std::to_string(server.port());
  for (const std::string& url :
       std::vector<std::string>{"http://localhost:" + port + "/downloads/files/image.dmg",
                                "ftp://localhost:" + port + "/downloads/files/image.dmg",
                                "HTTPS://localhost:" + port + "/downloads/files/image.dmg",
                                "https://127.0.0.1:" + port + "/downloads/files/image.dmg",
                                "https://localhost.:" + port + "/downloads/files/image.dmg",
                                "https://user@localhost:" + port + "/downloads/files/image.dmg",
                                "https://user:secret@localhost:" + port + "/downloads/files/image.dmg",
                                "https://:secret@localhost:" + port + "/downloads/files/image.dmg",
                                "localhost:" + port + "/downloads/files/image.dmg", "not a url", ""}) {
    EXPECT_EQ(runRecorded(size(), url).outcome, invalidSource) << url;
  }
  EXPECT_FALSE(test::exists(cache / "downloads"));
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(ResumableDownloadTest, LinksInPlaceOfThePartOrLockFileAreRefused) {
  struct Case {
    std::string linkPath;
    const char* message;
  };
  createDirectories(cache / "downloads");
  std::string elsewhere = cache / "elsewhere";
  for (const Case& c : {Case{part, partFileLink}, Case{part + ".lock", lockFileFailure}}) {
    ASSERT_EQ(::symlink(elsewhere.c_str(), c.linkPath.c_str()), 0);
    EXPECT_EQ(runRecorded().outcome, c.message) << c.linkPath;
    EXPECT_FALSE(test::exists(elsewhere));
    ::unlink(c.linkPath.c_str());
  }
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(ResumableDownloadTest, ALockFileThatCannotBeCreatedIsReported) {
  createDirectories(cache / "downloads");
  // Reachable, but writable to no one but root.
  for (const std::string& folder : {cache.path(), cache / "downloads"}) ::chmod(folder.c_str(), 0555);
  std::string seen = test::runAsUnprivileged([&] { return runRecorded().outcome; });
  EXPECT_EQ(seen, lockFileFailure);
}

TEST_F(ResumableDownloadTest, PauseBeforeTheLoopMakesNoRequest) {
  ResumableDownload download(part, size());
  download.pause();
  EXPECT_TRUE(download.isStopped());
  EXPECT_EQ(describeRun(download, server.url("image.dmg"), [](std::int64_t, bool) {}), "false");
  EXPECT_EQ(requestCount(), 0u);
  EXPECT_EQ(download.bytes(), 0);
}

TEST_F(ResumableDownloadTest, PauseDuringARetryWaitEndsItAtTheNextTick) {
  server.setFault({Fault::Kind::status, 0, 500});
  RunResult result = runRecorded(size(), server.url("image.dmg"), [](ResumableDownload& download, int tick) {
    if (tick == 3) download.pause();
  });
  EXPECT_EQ(result.outcome, "false");
  EXPECT_EQ(result.ticks, 3);
  EXPECT_EQ(requestCount(), 1u);
}

// A download running on a thread of its own, stalled by the server after `stallAfter` bytes.
class StalledDownload {
 public:
  StalledDownload(test::TestServer& server, const std::string& part, std::int64_t size,
                  std::int64_t stallAfter)
      : download_(std::make_shared<ResumableDownload>(part, size)) {
    server.setFault({Fault::Kind::stall, stallAfter}, 1);
    thread_ = std::thread([this, url = server.url("image.dmg"), stallAfter] {
      outcome_ = describeRun(*download_, url, [this, stallAfter](std::int64_t bytes, bool) {
        if (bytes >= stallAfter) signalReached();
      });
      signalReached();  // also when the run ended before, so that the test fails instead of hanging
    });
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return reached_; });
  }
  ~StalledDownload() {
    download_->pause();
    if (thread_.joinable()) thread_.join();
  }
  void signalReached() {
    std::lock_guard<std::mutex> guard(mutex_);
    reached_ = true;
    changed_.notify_all();
  }
  std::string pauseAndFinish() {
    download_->pause();
    thread_.join();
    return outcome_;
  }

 private:
  std::shared_ptr<ResumableDownload> download_;
  std::thread thread_;
  std::string outcome_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
};

TEST_F(ResumableDownloadTest, PauseDuringATransferKeepsTheBytesAndANewObjectResumes) {
  StalledDownload running(server, part, size(), 65536);
  EXPECT_EQ(running.pauseAndFinish(), "false");
  EXPECT_EQ(test::readFileText(part), prefix(65536));

  EXPECT_EQ(runRecorded().outcome, "true");
  EXPECT_EQ(test::readFileText(part), source);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=65536-");
}

TEST_F(ResumableDownloadTest, ASecondInstallerOnThePartFileIsKeptAway) {
  auto secondInstaller = [&] {
    return test::runInChild([&] {
      ResumableDownload download(part, size());
      return describeRun(download, server.url("image.dmg"), [](std::int64_t, bool) {});
    });
  };
  StalledDownload running(server, part, size(), 65536);
  EXPECT_EQ(secondInstaller(), lockHeld);
  EXPECT_EQ(running.pauseAndFinish(), "false");

  EXPECT_EQ(secondInstaller(), "true");
  EXPECT_EQ(test::readFileText(part), source);
}

TEST_F(ResumableDownloadTest, AFullDiskKeepsTheBytesWritten) {
  constexpr rlim_t limit = 1024 * 1024;
  std::string seen = test::runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit fileSize{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) return std::string("setrlimit failed");
    return runRecorded().outcome;
  });
  EXPECT_EQ(seen, diskFailure);
  EXPECT_EQ(test::readFileText(part), prefix(limit));

  EXPECT_EQ(runRecorded().outcome, "true");
  EXPECT_EQ(server.requests().back().range, "bytes=" + std::to_string(limit) + "-");
  EXPECT_EQ(digest(part), sha256Hex(source));
}

}  // namespace
}  // namespace zolta
