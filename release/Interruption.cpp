#include "release/Interruption.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Files.h"

namespace zolta::release {
namespace {

std::mutex& guard() {
  static std::mutex mutex;
  return mutex;
}

std::map<int, std::function<void()>>& cleanups() {
  static std::map<int, std::function<void()>> registered;
  return registered;
}

int nextId = 0;
int signalPipe[2] = {-1, -1};

void onSignal(int signal) {
  unsigned char number = static_cast<unsigned char>(signal);
  ssize_t ignored = ::write(signalPipe[1], &number, 1);
  (void)ignored;
}

// The processes this one started, from every thread's list of children.
std::set<pid_t> children() {
  std::set<pid_t> found;
  struct CloseDir {
    void operator()(DIR* folder) const { ::closedir(folder); }
  };
  std::unique_ptr<DIR, CloseDir> tasks(::opendir("/proc/self/task"));
  if (!tasks) return found;
  while (const dirent* task = ::readdir(tasks.get())) {
    if (task->d_name[0] == '.') continue;
    try {
      std::istringstream list(readFile(std::string("/proc/self/task/") + task->d_name + "/children"));
      for (pid_t pid; list >> pid;) found.insert(pid);
    } catch (...) {
      // A thread that has ended meanwhile has no children to list.
    }
  }
  return found;
}

// Whether `pid` has let go of everything: gone, or a zombie (its files are closed once it is one).
bool finished(pid_t pid) {
  try {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' || stat[end + 2] == 'X';
  } catch (...) {
    return true;
  }
}

void stopChildren() {
  // A tool started between two scans is caught by the next; two quiet scans in a row end it.
  for (int quiet = 0; quiet < 2;) {
    std::set<pid_t> running = children();
    std::erase_if(running, finished);
    if (running.empty()) {
      ++quiet;
      continue;
    }
    quiet = 0;
    for (pid_t pid : running) ::kill(pid, SIGKILL);
    for (pid_t pid : running) {
      while (!finished(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void watch() {
  unsigned char number = 0;
  while (::read(signalPipe[0], &number, 1) != 1) {
    if (errno != EINTR) return;
  }
  std::lock_guard<std::mutex> lock(guard());
  stopChildren();
  for (auto& [id, cleanup] : cleanups()) cleanup();
  ::signal(number, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
  ::_exit(128 + number);
}

}  // namespace

void handleInterruptions() {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  std::thread(watch).detach();
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

InterruptionCleanup::InterruptionCleanup(std::function<void()> cleanup) {
  std::lock_guard<std::mutex> lock(guard());
  id_ = nextId++;
  cleanups().emplace(id_, std::move(cleanup));
}

InterruptionCleanup::~InterruptionCleanup() {
  std::lock_guard<std::mutex> lock(guard());
  cleanups().erase(id_);
}

std::unique_lock<std::mutex> holdOffInterruptions() {
  return std::unique_lock<std::mutex>(guard());
}

}  // namespace zolta::release
