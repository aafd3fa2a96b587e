#pragma once

#include <map>
#include <optional>
#include <string>

namespace zolta {

// Decides from the installer's own environment whether an isolated acceptance run is set up, and yields the
// variables the relaunched client receives: exactly ZOLTA_REBUILD_SMOKE, ZOLTA_REBUILD_SESSION_ONLY,
// ZOLTA_REBUILD_TEST_PROFILE_ROOT, ZOLTA_REBUILD_DATA and, when given, ZOLTA_REBUILD_DEBUG_PORT. Nothing
// when ZOLTA_REBUILD_SMOKE is not "1". Throws an installer failure when the setup is incomplete or its
// folders or port are not safe to hand on; a platform error when a folder's attributes cannot be read.
std::optional<std::map<std::string, std::string>> isolatedUpdateEnvironment(
    const std::map<std::string, std::string>& environment);

}  // namespace zolta
