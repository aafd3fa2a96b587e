#pragma once

#include <string>

namespace zolta::sample {

// Keeps the client alive until SIGTERM or SIGINT arrives or the file `quitFile` appears (when one is given).
void stayAliveUntilTold(const std::string& quitFile);

}  // namespace zolta::sample
