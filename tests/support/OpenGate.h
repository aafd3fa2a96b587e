#pragma once

#include <functional>
#include <string>
#include <thread>

namespace zolta::test {

// Holds every open of one file until `decide` has answered, through a fanotify permission mark (needs root).
// `decide` gets the number of the open (from 1) and returns whether it may proceed; a refused open fails
// with EPERM. It runs on the gate's own thread while the opening thread waits, so it can also change the
// file system at exactly that moment. Lets a test make "the file changed between two checks" happen at a
// chosen check instead of by luck.
class OpenGate {
 public:
  OpenGate(const std::string& path, std::function<bool(int)> decide);
  ~OpenGate();
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

 private:
  void answer();

  int fanotify_ = -1;
  int stop_[2] = {-1, -1};
  std::function<bool(int)> decide_;
  std::thread listener_;
};

}  // namespace zolta::test
