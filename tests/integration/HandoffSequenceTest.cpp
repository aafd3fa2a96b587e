#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ClientHandoff.h"
#include "handoff/HandoffSequence.h"
#include "platform/Error.h"
#include "support/TestSupport.h"

namespace zolta {
namespace {

using test::exists;

// A real permit written by the client's own code, and a sequence whose old client is scripted.
class HandoffSequenceTest : public testing::Test {
 protected:
  HandoffSequenceTest() : permit_(dir_.path()) {}

  UpdateRequest request() const {
    return UpdateRequest{dir_ / "ZoltaNext.app", 4242, permit_.permit(), permit_.token(), std::nullopt};
  }

  // Runs the sequence with `running` answering for the old client and a clock that advances per pause.
  std::string run(const std::function<bool(int probe)>& running, double timeout = 120) {
    int probes = 0;
    double now = 0;
    ParentWait wait{timeout, [&] { return now; }, [&](double seconds) { now += seconds; },
                    [&](const UpdateRequest&) { return running(++probes); }};
    std::string outcome = "not finished";
    runHandoffSequence(
        request(), [&](std::exception_ptr error) { outcome = describe(error); },
        [&] { outcome = "handed over"; }, wait);
    return outcome;
  }

  test::TempDir dir_;
  client::Handoff permit_;
};

TEST_F(HandoffSequenceTest, ClientQuittingNormallyConsumesBothFilesAndHandsOver) {
  bool readySeen = false;
  EXPECT_EQ(run([&](int probe) {
              if (probe == 2) readySeen = test::readFileText(permit_.readyFile()) == permit_.token();
              return probe < 4;
            }),
            "handed over");
  EXPECT_TRUE(readySeen);
  EXPECT_FALSE(exists(permit_.permit()));
  EXPECT_FALSE(exists(permit_.readyFile()));
}

TEST_F(HandoffSequenceTest, ClientGoneBeforeTheFirstProbeWritesNoReadyFile) {
  EXPECT_EQ(run([](int) { return false; }), "旧客户端已退出，请从客户端重新发起更新。");
  EXPECT_TRUE(exists(permit_.permit()));
  EXPECT_FALSE(exists(permit_.readyFile()));
}

TEST_F(HandoffSequenceTest, ClientStillRunningAfterTheTimeoutLeavesBothFiles) {
  EXPECT_EQ(run([](int) { return true; }), "旧客户端尚未退出，更新已停止。请等待任务保存并正常退出后重试。");
  EXPECT_TRUE(exists(permit_.permit()));
  EXPECT_TRUE(exists(permit_.readyFile()));
}

TEST_F(HandoffSequenceTest, WithdrawnPermitStopsTheWait) {
  EXPECT_EQ(run([&](int probe) {
              if (probe == 3) permit_.withdraw();
              return true;
            }),
            "更新许可已撤销，请从客户端重新发起更新。");
  EXPECT_TRUE(exists(permit_.readyFile()));
}

TEST_F(HandoffSequenceTest, ABrokenPermitIsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(::chmod(permit_.permit().c_str(), 0644), 0);
  EXPECT_EQ(run([](int) { return true; }), "更新许可文件无效，请从客户端重新发起更新。");
  EXPECT_FALSE(exists(permit_.readyFile()));
}

}  // namespace
}  // namespace zolta
