#pragma once

namespace zolta {

class Installer;

// The hand-off sequence for this controller, on the calling background thread: its failure goes to
// `failed`, its success is handed over on the main queue (`authorizeHandoff`).
void runHandoff(Installer& installer);

}  // namespace zolta
