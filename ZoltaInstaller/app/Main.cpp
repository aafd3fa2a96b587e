#include "app/Main.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "Installer/SelfTest.h"
#include "handoff/UpdateRequest.h"
#include "ui/Application.h"

namespace zolta {

int Main::main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

  if (arguments == std::vector<std::string>{"--self-test"}) {
    runSelfTest();
    return 0;
  }

  std::optional<UpdateRequest> request;
  try {
    request = UpdateRequest::parse(arguments, static_cast<std::int32_t>(::getpid()));
  } catch (...) {
    static constexpr char refusal[] = "UPDATE_ARGUMENTS_INVALID\n";
    ssize_t ignored = ::write(STDERR_FILENO, refusal, sizeof refusal - 1);
    (void)ignored;
    return 2;
  }
  return ui::runApplication(argc, argv, std::move(request));
}

}  // namespace zolta

int main(int argc, char** argv) {
  return zolta::Main::main(argc, argv);
}
