#pragma once

#include <optional>

#include "handoff/UpdateRequest.h"

namespace zolta::ui {

// Whether a window system is named for Qt: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM.
bool displayConfigured();

// Writes the one line that says no window can be opened, and returns the exit status for it.
int refuseWithoutDisplay();

// Runs the windowed installer (fresh install without a request, update hand-off with one) until it quits;
// returns the process's exit status. Qt's own messages go to the log, never to the standard streams; a
// window system that cannot be reached at start-up ends the process as `refuseWithoutDisplay` does.
int runApplication(int argc, char** argv, std::optional<UpdateRequest> request);

}  // namespace zolta::ui
