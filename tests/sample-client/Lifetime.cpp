/*
 * Blocks the caller in a polling loop that ends on a signal flag or a file's appearance.
 */
#include "Lifetime.h"

#include <signal.h>
#include <time.h>

#include <csignal>

#include "platform/Files.h"

namespace zolta::sample {

namespace {

// Never reset, so once a signal has set it, a later wait returns at once.
volatile std::sig_atomic_t quitRequested = 0;

void requestQuit(int) {
  quitRequested = 1;
}

}  // namespace

void stayAliveUntilTold(const std::string& quitFile) {
  struct sigaction action {};
  action.sa_handler = requestQuit;
  ::sigemptyset(&action.sa_mask);
  // A client told to ignore SIGTERM (a hanging one) keeps ignoring it.
  struct sigaction current {};
  ::sigaction(SIGTERM, nullptr, &current);
  if (current.sa_handler != SIG_IGN) ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // The file is looked for about every 50 ms; a handled signal cuts the sleep short.
  const struct timespec tick { 0, 50'000'000 };
  while (!quitRequested && (quitFile.empty() || !itemExists(quitFile))) ::nanosleep(&tick, nullptr);
}

}  // namespace zolta::sample
