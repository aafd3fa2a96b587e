#pragma once

#include <optional>

#include "handoff/UpdateRequest.h"

namespace zolta::ui {

// Runs the windowed installer (fresh install without a request, update hand-off with one) until it quits;
// returns the process's exit status.
int runApplication(int argc, char** argv, std::optional<UpdateRequest> request);

}  // namespace zolta::ui
