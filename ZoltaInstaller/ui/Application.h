#pragma once

#include <optional>

#include "handoff/UpdateRequest.h"

namespace zolta::ui {

// Runs the windowed installer (fresh install without a request, update hand-off with one) until it quits;
// returns the process's exit status. Qt's own messages go to the log, never to the standard streams.
int runApplication(int argc, char** argv, std::optional<UpdateRequest> request);

}  // namespace zolta::ui
