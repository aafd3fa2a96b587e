#include "Installer/Probation.h"

#include "Installer/Installer.h"
#include "handoff/ProbationRollback.h"
#include "platform/BundleInfo.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Process.h"

namespace zolta {

namespace {

// The window's line while the new version is on probation, in the tone of the installer's other texts.
std::string confirmingText(int seconds) {
  return "新版本已打开，正在确认其运行正常（最长 " + std::to_string(seconds) + " 秒）…";
}

}  // namespace

std::string endedBeforeConfirming(const RunningApplication& running) {
  auto cause = running.endCause ? running.endCause() : std::nullopt;
  return "ended before confirming (" + cause.value_or("status unknown") + ")";
}

void Installer::prepareProbation(OpenConfiguration& configuration) {
  probation_.reset();
  if (rolledBack_) {
    // The previous version, back in place of one that failed: the hand-off library lets it say so.
    if (!configuration.environment) configuration.environment.emplace();
    (*configuration.environment)[rollbackCauseVariable] = rollbackCause_;
    return;
  }
  if (!previousVersion) return;
  try {
    BundleInfo info = readBundleInfo(destination());
    if (info.probationIgnored)
      logLine("probation: ZoltaProbationSeconds is not an integer from 5 to 600, ignored");
    if (!info.probationSeconds) return;
    auto probation = std::make_shared<Probation>();
    probation->seconds = *info.probationSeconds;
    probation->listener = std::make_shared<ConfirmationListener>(joinPath(cache(), "probation"));
    // The opened client stays our child: its exit status tells why it failed, and its pid stays its own.
    adoptOrphanedDescendants();
    probation->record = ProbationRecord::begin(destination(), *previousVersion, payload->sha256);
    saveProbationRecord(cache(), probation->record);
    probation_ = std::move(probation);
  } catch (...) {
    // Without its listener no confirmation could arrive: the new version opens as one without a probation.
    logFailure("probation set-up", std::current_exception());
    return;
  }
  if (!configuration.environment) configuration.environment.emplace();
  (*configuration.environment)[probationSocketVariable] = probation_->listener->path();
  logLine("probation: " + std::to_string(probation_->seconds) + " s declared, listening at " +
          probation_->listener->path());
}

void Installer::beginProbation(const RunningApplication& running) {
  auto probation = probation_;
  probation->listener->expect(running.processIdentifier);
  busy = true;
  view_->setButtonEnabled(false);
  view_->setMessage(confirmingText(probation->seconds));
  ProbationWatch watch;
  watch.seconds = probation->seconds;
  const ProbationTiming& timing = environment_.probationTiming;
  watch.grace = timing.grace;
  watch.tick = timing.tick;
  watch.clock = timing.clock;
  watch.pause = timing.pause ? timing.pause : Pause(sleepSeconds);
  watch.awaitConfirmation = [listener = probation->listener, pause = timing.pause](double seconds) {
    if (!pause) return listener->waitForConfirmation(seconds);
    if (listener->waitForConfirmation(0)) return true;
    pause(seconds);
    return false;
  };
  watch.clientEnded = [running] { return !running.isTerminated || running.isTerminated(); };
  watch.endCause = [running] { return endedBeforeConfirming(running); };
  watch.signal = [running](int signal) {
    if (running.signal) running.signal(signal);
  };
  background().run([this, watch = std::move(watch)] {
    ProbationVerdict verdict = watchProbation(watch);
    mainQueue().post([this, verdict] { decideProbation(verdict); });
  });
}

void Installer::decideProbation(const ProbationVerdict& verdict) {
  auto probation = std::exchange(probation_, nullptr);
  busy = false;
  if (verdict.end == ProbationEnd::confirmed) {
    try {
      removeProbationRecord(cache());
    } catch (...) {
      // A record left behind is settled by the next launch, which keeps the new version.
      logFailure("probation record", std::current_exception());
    }
    logLine("probation: the new version confirmed that it is healthy; quitting");
    application().terminate();
    return;
  }
  logLine("probation: the new version failed: " + verdict.cause);
  rollbackCause_ = verdict.cause;
  view_->setMessage("新版本未能正常运行，正在恢复原版本…");
  busy = true;
  background().run([this, record = probation->record] {
    try {
      swapBack(cache(), record);
      mainQueue().post([this] { relaunchPrevious(); });
    } catch (...) {
      logFailure("rollback", std::current_exception());
      mainQueue().post([this, previous = record.previous] {
        busy = false;
        view_->setMessage("新版本未能正常运行，且无法自动恢复原版本。原版本保留在：" + previous);
      });
    }
  });
}

void Installer::relaunchPrevious() {
  busy = false;
  rolledBack_ = true;
  exitStatus_ = rolledBackStatus;
  // The relaunch proves the previous version in full: the check of the installed one no longer applies.
  installedChecked.reset();
  view_->setMessage("新版本未能正常运行，已恢复原版本并重新打开。此版本以后不会再次安装。");
  view_->setButtonTitle("打开 Zolta");
  view_->setButtonEnabled(true);
  openInstalledApplication();
}

void Installer::refuseFailedRelease() {
  if (!releaseFailedBefore(cache(), payload->sha256)) return;
  exitStatus_ = releaseRefusedStatus;
  logLine("launch: release " + payload->sha256 + " failed its probation here before; refused");
  throw failure("此版本此前在本机未能正常运行，已停止更新。请等待后续版本。");
}

}  // namespace zolta
