/*
 * Gives each block a thread of its own and lets it go, so an exception that escapes a block
 * terminates the process.
 */
#include "Installer/Dispatch.h"

#include <thread>

namespace zolta {

void ThreadBackground::run(std::function<void()> block) {
  std::thread(std::move(block)).detach();
}

}  // namespace zolta
