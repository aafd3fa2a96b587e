#pragma once

#include <string_view>

namespace zolta {

// The exact line the policy self-test prints when every check holds.
inline constexpr std::string_view selfTestReport =
    R"({"status":"passed","installationPerformed":false,"updateProtocol":1,"strictUpdateArguments":true,)"
    R"("boundedParentWait":true,"readinessPermitRequired":true})";

// Runs the built-in checks of the argument, origin and wait policies. A failed check ends the process at
// once with its fatal message on standard error; on success the report line goes to standard output.
void runSelfTest();

}  // namespace zolta
