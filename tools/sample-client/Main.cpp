// A stand-in for the installed client, put into test bundles as Contents/MacOS/ZoltaNext: the installer's
// probe and relaunch see a real process running a bundle's executable.
//
//   zolta-sample-client [--record FILE] [--exit-at-once]
//
// It records its pid and environment (see Record.h), then exits at once when asked to (the argument, or a
// file Contents/Resources/exit-at-once in its bundle), or otherwise stays alive until SIGTERM, SIGINT, or
// until the file "<record>.quit" appears.

#include <optional>
#include <string>
#include <string_view>

#include "Lifetime.h"
#include "Record.h"
#include "platform/Files.h"
#include "platform/LinuxWorkspace.h"

int main(int argc, char** argv) {
  using namespace zolta;
  std::optional<std::string> recordArgument;
  bool exitAtOnce = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--record" && i + 1 < argc) {
      recordArgument = argv[++i];
    } else if (argument == "--exit-at-once") {
      exitAtOnce = true;
    } else {
      return 2;
    }
  }

  std::string bundle;
  if (auto executable = resolvedPath("/proc/self/exe")) bundle = bundleOfExecutable(*executable).value_or("");
  if (!bundle.empty() && itemExists(joinPath(bundle, "Contents/Resources/exit-at-once"))) exitAtOnce = true;

  auto record = sample::recordPath(recordArgument, bundle);
  if (record) sample::writeRecord(*record);
  if (exitAtOnce) return 0;
  sample::stayAliveUntilTold(record ? *record + ".quit" : std::string());
  return 0;
}
