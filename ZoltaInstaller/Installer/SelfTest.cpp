/*
 * Checks the payload, update-argument and parent-wait rules against fixed inputs, without opening
 * a window. Each check either lets control fall through to the next or calls fatal(), which
 * aborts, so the report is written only when all of them hold. The request parsed from the valid
 * arguments is used again by the wait check near the end.
 */
#include "Installer/SelfTest.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "handoff/OldClientWatch.h"
#include "handoff/UpdateRequest.h"
#include "payload/Payload.h"
#include "platform/Error.h"

namespace zolta {

namespace {

using Arguments = std::vector<std::string>;

// Writes straight to the descriptor, so the message is out before abort(), which need not flush
// buffered streams.
[[noreturn]] void fatal(std::string_view message) {
  std::string line = "Fatal error: " + std::string(message) + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::abort();
}

// A single write may take only part of the text, so the loop drops what was taken and sends the
// rest. Zero or an error is fatal.
void writeOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written <= 0) fatal("Installer policy self-test failed");
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Stands for the installer's own pid; the invalid set that waits for 999 names the installer as
// its own parent.
constexpr std::int32_t selfTestPID = 999;
const Arguments permitPair = {"--update-permit", "/tmp/zolta-policy-only/permit", "--update-token",
                              "5b7d1e94-3c28-4f0a-8e61-2d9c7a40b5f3"};

Arguments withPermit(Arguments head) {
  head.insert(head.end(), permitPair.begin(), permitPair.end());
  return head;
}

// Since an exception is fatal here, an empty result can only mean that the arguments hold no
// update request.
std::optional<UpdateRequest> parseOrDie(const Arguments& arguments) {
  try {
    return UpdateRequest::parse(arguments, selfTestPID);
  } catch (...) {
    fatal("Installer policy self-test failed");
  }
}

}  // namespace

void runSelfTest() {
  Payload payload{"https://" + std::string(zoltaDownloadHost) + "/downloads/files/mac.dmg",
                  std::string(64, 'a'),
                  2'000'000,
                  std::string(zoltaTeam),
                  std::nullopt,
                  std::nullopt};
  try {
    payload.validate();
  } catch (...) {
    fatal("Installer policy self-test failed");
  }

  // Only the URL differs from the payload that just passed, so a refusal can only come from the
  // URL.
  Payload foreign = payload;
  foreign.url = "http://downloads.invalid/downloads/files/mac.dmg";
  bool refused = false;
  try {
    foreign.validate();
  } catch (...) {
    refused = true;
  }
  if (!refused) fatal("Invalid origin accepted");

  auto request =
      parseOrDie(withPermit({"--update-target", "/Applications/Zolta 测试.app", "--wait-pid", "2"}));
  if (!request || request->target != "/Applications/Zolta 测试.app" || request->parentPID != 2) {
    fatal("Update arguments rejected");
  }
  // An empty command line is a fresh install: no request, but no error either.
  if (parseOrDie({})) fatal("Update arguments rejected");

  // In order: no pid or permit, a relative target, a target with "..", pid 1, the installer's own
  // pid, and the self-test switch mixed with update arguments.
  const std::vector<Arguments> invalid = {
      {"--update-target", "/Applications/Test.app"},
      withPermit({"--update-target", "relative.app", "--wait-pid", "2"}),
      withPermit({"--update-target", "/Applications/../Test.app", "--wait-pid", "2"}),
      withPermit({"--update-target", "/Applications/Test.app", "--wait-pid", "1"}),
      withPermit({"--update-target", "/Applications/Test.app", "--wait-pid", "999"}),
      {"--self-test", "--update-target", "/Applications/Test.app", "--wait-pid", "2"},
  };
  for (const auto& arguments : invalid) {
    bool accepted = true;
    try {
      // Only an exception counts as a refusal; returning no request would also be reported as
      // accepted.
      UpdateRequest::parse(arguments, selfTestPID);
    } catch (...) {
      accepted = false;
    }
    if (accepted) fatal("Invalid update arguments accepted");
  }

  // The deadline has passed before the first comparison: the wait must fail at once, without pausing.
  bool bounded = false;
  try {
    // The clock stands at 1000 and the timeout is 0, so the deadline is 1000 and 1000 < 1000 is
    // false.
    waitForParent(
        *request, 0, [](const UpdateRequest&) { return true; }, [] { return 1000.0; },
        [](double) { fatal("Installer policy self-test failed"); });
  } catch (const Error& error) {
    // Built from the same text as the time-out in waitForParent; change both together.
    bounded = error == failure("旧客户端尚未退出，更新已停止。请等待任务保存并正常退出后重试。");
  } catch (...) {
  }
  if (!bounded) fatal("Installer policy self-test failed");

  writeOut(std::string(selfTestReport) + "\n");
}

}  // namespace zolta
