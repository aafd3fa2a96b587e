#include "handoff/OldClientWatch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace zolta {

namespace {

enum class Probe { present, gone, unknown };

// A client that has quit but is not yet reaped by its parent (a zombie) still answers the signal probe; it
// has exited all the same, so it counts as gone. One whose main thread has ended while other threads still
// run shows the same state, but is present: only its threads tell, and when they cannot be read, nothing
// is known.
Probe probe(pid_t pid) {
  if (::kill(pid, 0) == 0) {
    auto exited = processHasExited(pid);
    if (!exited) return Probe::unknown;
    return *exited ? Probe::gone : Probe::present;
  }
  return errno == ESRCH ? Probe::gone : Probe::unknown;
}

std::string resolvingLinks(const std::string& path) {
  return resolvedPath(path).value_or(path);
}

}  // namespace

bool parentStillRunning(const UpdateRequest& request) {
  pid_t pid = request.parentPID;
  switch (probe(pid)) {
    case Probe::gone:
      return false;
    case Probe::unknown:
      throw failure("无法确认旧客户端是否已退出，请稍后重试。");
    case Probe::present:
      break;
  }
  auto executable = executablePath(pid);
  if (!executable) {
    switch (probe(pid)) {
      case Probe::gone:
        return false;
      case Probe::present:
      case Probe::unknown:
        throw failure("无法确认旧客户端进程，请关闭客户端后重试。");
    }
  }
  std::string expected = joinPath(request.target, "Contents/MacOS/ZoltaNext");
  if (resolvingLinks(*executable) == resolvingLinks(expected)) return true;
  throw failure("旧客户端进程已变化，请从客户端重新发起更新。");
}

double systemUptime() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void waitForParent(const UpdateRequest& request, double timeout, const RunningCheck& running,
                   const Clock& clock, const Pause& pause) {
  double start = clock();
  bool stillRunning = running(request);
  double deadline = start + timeout;
  for (;;) {
    if (!stillRunning) return;
    double now = clock();
    // Written so that a NaN on either side counts as the deadline reached.
    if (!(now < deadline)) {
      throw failure("旧客户端尚未退出，更新已停止。请等待任务保存并正常退出后重试。");
    }
    pause(0.2);
    stillRunning = running(request);
  }
}

}  // namespace zolta
