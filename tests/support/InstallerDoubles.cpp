/*
 * Lets a test drive the installer's controller step by step on its own thread. The harness hands
 * the controller a recording view and two queues that hold their blocks, and runBackground then
 * alternates between background work and the main queue until no background block is left.
 */
#include "support/InstallerDoubles.h"

#include "BuildSettings.h"

namespace zolta::test {

int TestView::runAlert(const std::string& title, const std::string& text,
                       const std::vector<std::string>& buttons) {
  alerts.push_back({title, text, buttons});
  // The alert is already recorded, and the answer is read afterwards, so this callback can inspect
  // the one and still change the other.
  if (whileAlertShown) whileAlertShown();
  return alertAnswer;
}

void DrainedQueue::post(std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
  }
  posted_.notify_all();
}

int DrainedQueue::drain() {
  int ran = 0;
  for (;;) {
    std::function<void()> block;
    {
      std::lock_guard lock(mutex_);
      if (blocks_.empty()) return ran;
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
    // Runs without the lock, because a block may post again and the mutex is not recursive.
    block();
    ++ran;
  }
}

std::size_t DrainedQueue::pending() {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

bool DrainedQueue::waitForPost(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return posted_.wait_for(lock, limit, [this] { return !blocks_.empty(); });
}

ControllerHarness::ControllerHarness(Workspace& workspaceToUse) : workspace(workspaceToUse) {}

Installer& ControllerHarness::make(std::optional<UpdateRequest> request, InstallerEnvironment environment) {
  environment.makeView = [shown = view](Installer&) { return shown; };
  // These pointers lead into the harness, which must stay in place while the controller lives.
  environment.mainQueue = &queue;
  environment.background = &background;
  environment.workspace = &workspace;
  environment.application = &application;
  installer = std::make_unique<Installer>(std::move(request), std::move(environment));
  return *installer;
}

void ControllerHarness::runBackground() {
  while (!background.blocks.empty()) {
    // Takes the batch out first: a running block may add to the list, which would invalidate the
    // loop's iterators.
    auto blocks = std::move(background.blocks);
    background.blocks.clear();
    for (auto& block : blocks) block();
    queue.drain();
  }
}

Payload validTestPayload() {
  Payload payload;
  payload.url = "https://" + std::string(zoltaDownloadHost) + "/downloads/files/ZoltaNext.dmg";
  payload.sha256 = std::string(64, 'a');
  payload.bytes = 2000000;
  payload.team = std::string(zoltaTeam);
  return payload;
}

}  // namespace zolta::test
