#include "install/PackTransfer.h"

#include <exception>
#include <utility>

#include "platform/Log.h"

namespace zolta {

PackTransfer::PackTransfer(const TreePack& pack, std::string file, const ResumableDownload::Timing& timing,
                           Progress progress)
    : pack_(pack),
      file_(std::move(file)),
      progress_(std::move(progress)),
      download_(file_, pack.bytes, timing),
      thread_(1),
      onThread_(thread_.threads() == 1) {
  // Where no thread starts, the transfer runs when it is waited for.
  if (onThread_) thread_.submit([this](unsigned) { transfer(); });
}

PackTransfer::~PackTransfer() {
  stop();  // the thread_ member then ends before the members it uses are destroyed
}

bool PackTransfer::wait() {
  if (onThread_) {
    thread_.finish();
  } else if (!download_.isStopped()) {
    transfer();
  }
  std::lock_guard<std::mutex> guard(mutex_);
  return ended_;
}

void PackTransfer::transfer() {
  bool ended = false;
  try {
    ended = download_.run(pack_.url, [this](std::int64_t bytes, bool) { progress_(bytes, pack_.bytes); });
  } catch (const std::exception& failure) {
    logLine(std::string("tree update: the pack could not be fetched whole: ") + failure.what());
    ended = true;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  ended_ = ended;
}

}  // namespace zolta
