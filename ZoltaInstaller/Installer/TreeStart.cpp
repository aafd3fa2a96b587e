#include <memory>

#include "Installer/Installer.h"
#include "install/TreeUpdate.h"
#include "payload/DownloadProgress.h"
#include "platform/Log.h"

namespace zolta {

void Installer::beginTreeUpdate(const std::string& image) {
  auto update = std::make_shared<TreeUpdate>(*payload, destination(), cache());
  // The launch check hashed every file of the installed application: those unchanged since need no second
  // reading to serve as a patch's base.
  if (originalChecked) update->proveBasesBy(&*originalChecked);
  treeUpdate = update;
  view_->setButtonTitle("暂停下载");
  view_->setButtonEnabled(true);
  background().run([this, update, image] { runTreeUpdate(update, image); });
}

void Installer::runTreeUpdate(const std::shared_ptr<TreeUpdate>& tree, const std::string& image) {
  std::shared_ptr<Staging> assembled;
  std::int64_t fetched = 0;
  logLine("tree update: index " + payload->tree->url + ", objects from " + payload->tree->objects);
  try {
    // The bar and its text measure the bytes to fetch, as they measure the image's.
    assembled = tree->run([this, &fetched](std::int64_t bytes, std::int64_t total) {
      fetched = total;
      if (total > 0) update(downloadProgressText(bytes, total, false), downloadProgressValue(bytes, total));
    });
  } catch (...) {
    // Whatever went wrong before the pipeline (the network, an object, the index, the disk), the full image
    // still leads to the same installed application: once, in this same run.
    logFailure("tree update", std::current_exception());
    if (!tree->isStopped()) logLine("tree update: falling back to the full image");
    mainQueue().post([this, tree, image] {
      treeUpdate.reset();
      treeFailed = true;
      if (tree->isStopped()) {
        showPaused();
      } else {
        beginImageDownload(image);
      }
    });
    return;
  }
  if (!assembled) {
    logLine("tree update: paused");
    mainQueue().post([this] {
      treeUpdate.reset();
      showPaused();
    });
    return;
  }
  logLine("tree update: assembled, " + std::to_string(fetched) + " bytes of contents to fetch");
  mainQueue().post([this] {
    treeUpdate.reset();
    view_->setButtonEnabled(false);
  });
  verifyAndInstall(std::move(assembled));
}

}  // namespace zolta
