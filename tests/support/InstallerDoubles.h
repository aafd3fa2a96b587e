#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Installer/Dispatch.h"
#include "Installer/Installer.h"
#include "Installer/View.h"

namespace zolta::test {

// A view that keeps what the controller showed and answers alerts from a script.
class TestView final : public View {
 public:
  struct Alert {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
  };

  void setMessage(const std::string& text) override {
    message = text;
    messages.push_back(text);
  }
  void setDetail(const std::string& text) override { detail = text; }
  void setButtonTitle(const std::string& title) override { buttonTitle = title; }
  void setButtonEnabled(bool enabled) override { buttonEnabled = enabled; }
  bool isButtonEnabled() const override { return buttonEnabled; }
  void setProgress(double fraction) override { progress = fraction; }
  void bringToFront() override { ++timesBroughtToFront; }
  int runAlert(const std::string& title, const std::string& text,
               const std::vector<std::string>& buttons) override;

  std::string message;
  std::vector<std::string> messages;  // every message shown, in order
  std::string detail;
  std::string buttonTitle;
  bool buttonEnabled = false;
  double progress = -1;
  int timesBroughtToFront = 0;
  std::vector<Alert> alerts;
  // The answer of the next alert; `whileAlertShown` runs before it is given, as the alert's own event loop
  // would run other blocks.
  int alertAnswer = -1;
  std::function<void()> whileAlertShown;
};

// A main queue that runs nothing until the test drains it; posts may come from any thread.
class DrainedQueue final : public MainQueue {
 public:
  void post(std::function<void()> block) override;
  // Runs every pending block, including blocks posted meanwhile; returns how many ran.
  int drain();
  std::size_t pending();
  // Waits until a block is pending (posted from another thread); false when none came in time.
  bool waitForPost(std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> blocks_;
};

// Keeps background blocks for the test to run.
class HeldBackground final : public Background {
 public:
  void run(std::function<void()> block) override { blocks.push_back(std::move(block)); }
  std::vector<std::function<void()>> blocks;
};

class RecordingApplication final : public Application {
 public:
  void terminate() override { ++terminationRequests; }
  int terminationRequests = 0;
};

// A workspace where the client never runs and an opened application never starts; it keeps what was
// opened.
class QuietWorkspace final : public Workspace {
 public:
  bool isRunning(std::string_view) override { return false; }
  void openApplication(const std::string& bundle, const OpenConfiguration&,
                       OpenCompletion completion) override {
    opened.push_back(bundle);
    completion(std::nullopt, std::make_exception_ptr(zolta::failure("not opened in this test")));
  }
  std::vector<std::string> opened;
};

// A controller wired to the doubles above; the workspace is the caller's.
struct ControllerHarness {
  explicit ControllerHarness(Workspace& workspace);

  // The controller, built with `request` and the launch inputs set in `environment` (seams filled in here).
  Installer& make(std::optional<UpdateRequest> request, InstallerEnvironment environment = {});
  // Runs every background block on this thread, and what their reports start in turn (a fall-back's
  // download), until nothing is left.
  void runBackground();

  std::shared_ptr<TestView> view = std::make_shared<TestView>();
  DrainedQueue queue;
  HeldBackground background;
  RecordingApplication application;
  Workspace& workspace;
  std::unique_ptr<Installer> installer;
};

// A manifest that passes validation in the test build.
Payload validTestPayload();

}  // namespace zolta::test
