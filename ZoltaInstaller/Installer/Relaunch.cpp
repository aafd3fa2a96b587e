/*
 * Opens the installed bundle and judges the process that results. In update mode the bundle is
 * verified first, and the outcome is posted to the main queue, where `evaluateOpenedApplication`
 * sorts it into failed to open, ended early, wrong bundle or right bundle. The right bundle leads
 * to quitting, or to a probation if one was prepared; with a probation, a client that fails to
 * start goes to `decideProbation` and so to a rollback. `verifyOriginalTarget` serves the
 * installation pipeline instead, confirming that the old bundle has not changed since launch.
 */
#include <utility>

#include "Installer/Installer.h"
#include "install/SignatureCheck.h"
#include "platform/CanonicalEquivalence.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace zolta {

namespace {

constexpr const char* openFailedPrefix = "更新已安装，打开客户端失败：";
constexpr const char* clientDidNotStart =
    "更新已安装，但客户端未能正常启动。请再次点击“打开 Zolta”；若仍无法打开，请保留此提示。";
constexpr const char* openedBundleUnconfirmed =
    "更新已安装，但未能确认打开的是当前目录的客户端。请手动打开：";
constexpr const char* targetChanged = "现有应用已发生变化，请从客户端重新检查更新。";

// Whether two locations name the same folder once links are resolved; a location that cannot be resolved
// confirms nothing.
bool sameBundle(const std::string& first, const std::string& second) {
  auto resolvedFirst = resolvedPath(first);
  auto resolvedSecond = resolvedPath(second);
  return resolvedFirst && resolvedSecond && canonicallyEquivalent(*resolvedFirst, *resolvedSecond);
}

}  // namespace

void Installer::openInstalledApplication() {
  const std::string target = destination();
  OpenConfiguration configuration;
  if (updateRequest) {
    try {
      validateTargetPath(target);
      // After a rollback `relaunchPrevious` has cleared this check, because it describes the
      // failed version, so the restored one is verified in full.
      if (installedChecked) {
        verifyApplicationAgain(target, *installedChecked);
      } else {
        verifyApplication(target);
      }
    } catch (...) {
      logFailure("relaunch check", std::current_exception());
      view_->setMessage(describe(std::current_exception()));
      // Nothing is opened after a failed check: the installer stays open with the reason in its
      // window.
      return;
    }
    // The installer quits only for a process it started itself from this very bundle.
    configuration.allowsRunningApplicationSubstitution = false;
    // Must come before `prepareProbation`, which adds the socket path or the rollback cause to
    // this map; assigning afterwards would erase them.
    configuration.environment = isolatedEnvironment;
    prepareProbation(configuration);
  }
  logLine("relaunch: opening " + target);
  workspace().openApplication(
      target, configuration, [this](std::optional<RunningApplication> running, std::exception_ptr error) {
        // Evaluation changes the view and the probation, so it moves to the main queue whatever
        // thread the handler runs on.
        mainQueue().post(
            [this, running = std::move(running), error] { evaluateOpenedApplication(running, error); });
      });
}

void Installer::evaluateOpenedApplication(const std::optional<RunningApplication>& running,
                                          std::exception_ptr error) {
  // Tested before the plain error case, which only shows a message: with a probation prepared, a
  // version that cannot be opened has failed it and must be rolled back.
  if (error && probation_) {
    logFailure("relaunch", error);
    decideProbation({ProbationEnd::ended, "could not be started: " + explain(error)});
    return;
  }
  if (error) {
    logFailure("relaunch", error);
    view_->setMessage(openFailedPrefix + describe(error));
    return;
  }
  // A fresh install has nothing to confirm, so the installer simply stays open.
  if (!updateRequest) return;

  // A missing process or a missing `isTerminated` function counts as ended. The test below reads
  // the process identifier only when a running application is present.
  bool terminated = !running || !running->isTerminated || running->isTerminated();
  if (terminated || running->processIdentifier < 1) {
    logLine("relaunch: the client did not start");
    if (probation_) {
      decideProbation({ProbationEnd::ended, running ? endedBeforeConfirming(*running) : "not started"});
      return;
    }
    view_->setMessage(clientDidNotStart);
    return;
  }
  auto location = running->bundleLocation ? running->bundleLocation() : std::nullopt;
  // An unknown or unresolvable location counts as a mismatch, so the installer does not quit but
  // asks the user to open the client by hand.
  if (location && sameBundle(*location, destination())) {
    if (probation_) {
      logLine("relaunch: client " + std::to_string(running->processIdentifier) + " confirmed; on probation");
      beginProbation(*running);
      return;
    }
    logLine("relaunch: client " + std::to_string(running->processIdentifier) + " confirmed; quitting");
    application().terminate();
    return;
  }
  logLine("relaunch: client " + std::to_string(running->processIdentifier) + " runs " +
          location.value_or("an unknown bundle") + ", not the destination");
  view_->setMessage(openedBundleUnconfirmed + destination());
}

void Installer::verifyOriginalTarget() const {
  // Without an identity recorded at launch there is nothing to compare with, so the check fails
  // instead of passing.
  if (!originalIdentity) throw failure(targetChanged);
  TargetIdentity current = validateTargetPath(destination());
  // The path alone is not enough: a different bundle put at the same place can pass
  // `validateTargetPath`, and the comparison with the recorded identity is there to refuse it.
  if (!(current == *originalIdentity)) throw failure(targetChanged);
  if (originalChecked) {
    verifyApplicationAgain(destination(), *originalChecked);
  } else {
    verifyApplication(destination());
  }
}

}  // namespace zolta
