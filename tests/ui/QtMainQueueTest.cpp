// The main queue when the process ends: background work that reports after the event loop has finished must
// be dropped without touching the object it posted to. Run under ThreadSanitizer by ./scripts/test --tsan.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <atomic>
#include <memory>
#include <thread>

#include "ui/QtDispatch.h"

namespace zolta::ui {
namespace {

TEST(QtMainQueueTest, ReportsAfterTheCloseAreDroppedWhileTheReceiverIsDestroyed) {
  // Stands in for the application object, which the tests' own main keeps for the whole run.
  auto receiver = std::make_unique<QObject>();
  QtMainQueue queue(receiver.get());
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};

  // A background task that keeps reporting, as a download winding down or a staging release does.
  std::thread reporter([&] {
    while (!stop) {
      queue.post([&ran] { ++ran; });
      ++posted;
    }
  });
  while (posted < 200) QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_GT(ran.load(), 0);

  // The loop has ended: close, then destroy the receiver while the reporter still posts.
  queue.close();
  const int ranBeforeTheEnd = ran;
  receiver.reset();
  const int postedAtTheEnd = posted;
  while (posted < postedAtTheEnd + 200) std::this_thread::yield();
  stop = true;
  reporter.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(ran.load(), ranBeforeTheEnd);
}

}  // namespace
}  // namespace zolta::ui
