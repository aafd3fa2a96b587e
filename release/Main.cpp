// zolta-release: makes a vendor release of the client from its built application bundle.
//   zolta-release --app path/ZoltaNext.app --url-base https://HOST/downloads/files --out DIR
//                 [--identity CHAIN.pem --key KEY.pem] [--no-tree] [--previous EARLIER.app]...
//                 [--quiet] [--json]
// Writes DIR/payload.json and DIR/files/ (the disk image, the incremental zip and, unless --no-tree, the
// index, objects and patches of updates by what changed), checked with the installer's own code and
// settings first. --previous names the signed application of an earlier release that installed copies may
// update from, the most recent first, at most three: a weekly release's patches then serve users up to
// three weeks behind, and anyone older fetches compressed objects, still far less than the image, while
// every further base would add its patches to each release's upload and index. SOURCE_DATE_EPOCH, when
// set, is the time recorded in the signature, the image and the zip, and the key must sign reproducibly (EC,
// RSA with PKCS #1 v1.5, Ed25519 or Ed448; RSA-PSS and DSA keys are refused). Objects of the application
// writable by group or others, or with set-id bits, are named in a warning: installs never give them those
// modes. Exit statuses: see release/ToolOutcome.h and --help.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>

#include "BuildSettings.h"
#include "BuildVersion.h"
#include "release/Interruption.h"
#include "release/ModeWarnings.h"
#include "release/Release.h"
#include "release/ReleaseCheck.h"
#include "release/ReleaseSummary.h"
#include "release/ToolOutcome.h"

namespace {

using zolta::release::ReleaseOptions;

constexpr const char* usage =
    "usage: zolta-release --app path/ZoltaNext.app --url-base https://HOST/downloads/files --out DIR\n"
    "                     [--identity CHAIN.pem --key KEY.pem] [--no-tree] [--previous EARLIER.app]...\n"
    "                     [--quiet] [--json]\n"
    "       zolta-release --help | --version\n";

constexpr const char* help =
    "\n"
    "Makes a release of the client: signs the application in place (given a key), writes DIR/files/ (the "
    "disk\n"
    "image, the incremental zip and the tree for updates by what changed) and DIR/payload.json, and checks\n"
    "them with the installer's own code. Every input is checked before anything is signed or written: a\n"
    "refused run leaves the application as it was.\n"
    "\n"
    "  --app PATH          the built application, a folder named ZoltaNext.app (not a link to one)\n"
    "  --url-base URL      where DIR/files/ will be served: https on the download host, below\n"
    "                      /downloads/files (the URLs of payload.json start with it)\n"
    "  --out DIR           a new folder, or one without payload.json and files/, that receives the release\n"
    "  --identity FILE     PEM certificate chain: the code-signing leaf of the team first, then its\n"
    "                      intermediates, up to this build's trust anchors; needs --key\n"
    "  --key FILE          PEM private key of the leaf; needs --identity. Without both, the application\n"
    "                      must already be signed\n"
    "  --no-tree           publish the image and the zip alone, without the tree (for files over\n"
    "                      11,999,999,999 bytes, the tree's limit)\n"
    "  --previous PATH     the signed ZoltaNext.app of an earlier release, of the same identifier and team:\n"
    "                      patches and packs lead from it; at most three, the most recent first\n"
    "  --quiet             no progress and no list of files; warnings and refusals are still shown\n"
    "  --json              a JSON summary on standard output instead of the list of files: the files with\n"
    "                      sizes and SHA-256 digests, the tree's patches and packs with their bases, the\n"
    "                      manifest\n"
    "  --help              this text, on standard output\n"
    "  --version           the version of this tool\n"
    "\n"
    "Progress goes to standard error when it is a terminal. SOURCE_DATE_EPOCH, when set, is the time the\n"
    "release records (seconds since 1970, at most 4294967295), and the release is reproducible: the same\n"
    "bundle gives the same bytes. Reproducible signing takes EC, RSA (PKCS #1 v1.5), Ed25519 and Ed448 "
    "keys;\n"
    "RSA-PSS, DSA and other keys sign differently each time and are refused while SOURCE_DATE_EPOCH is set.\n"
    "\n"
    "Exit status: 0 made; 1 refused (an input breaks a rule or is missing: the message names the option or\n"
    "file, the rule and what to do, then what the installer would say where it would refuse too); 2 wrong\n"
    "usage (a malformed SOURCE_DATE_EPOCH included); 3 a system error (a read, a write or a tool failed: "
    "the\n"
    "system's text and the path). Interrupted by SIGINT, SIGTERM or SIGHUP, it removes its work and ends by\n"
    "the signal (a shell reports 128 + its number, 130 for Ctrl-C).\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  ReleaseOptions options;
  bool help = false;
  bool version = false;
  bool quiet = false;
  bool json = false;
};

// SOURCE_DATE_EPOCH of reproducible builds: whole seconds since 1970, within what the image can carry.
std::optional<std::int64_t> sourceDateEpoch(std::string_view text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::int64_t seconds = std::stoll(std::string(text));
  return seconds <= 0xFFFFFFFF ? std::optional(seconds) : std::nullopt;
}

constexpr std::size_t previousLimit = 3;

std::string absolute(const std::string& path) {
  std::string normal = std::filesystem::absolute(path).lexically_normal().string();
  while (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
  return normal;
}

CommandLine parse(int argc, char** argv) {
  std::map<std::string, std::string> values;
  CommandLine line;
  ReleaseOptions& options = line.options;
  const std::map<std::string, bool*> flags{{"--no-tree", nullptr},
                                           {"--help", &line.help},
                                           {"--version", &line.version},
                                           {"--quiet", &line.quiet},
                                           {"--json", &line.json}};
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
#if ZOLTA_TEST_BUILD
    // Test builds only: the installer's own tests need releases that it must refuse.
    if (name == "--unchecked") {
      options.checked = false;
      continue;
    }
#endif
    if (auto flag = flags.find(name); flag != flags.end()) {
      if (flag->second == nullptr)
        options.tree = false;
      else
        *flag->second = true;
      continue;
    }
    if (i + 1 >= argc && (name == "--previous" || name == "--app" || name == "--url-base" ||
                          name == "--out" || name == "--identity" || name == "--key"))
      throw UsageError(name + " needs a value");
    if (name == "--previous") {
      if (options.previous.size() == previousLimit)
        throw UsageError("at most " + std::to_string(previousLimit) + " --previous");
      options.previous.push_back(absolute(argv[++i]));
      continue;
    }
    if (!(name == "--app" || name == "--url-base" || name == "--out" || name == "--identity" ||
          name == "--key"))
      throw UsageError("unknown option " + name);
    if (values.contains(name)) throw UsageError(name + " given twice");
    values[name] = argv[++i];
  }
  if (line.help || line.version) return line;
  for (const char* required : {"--app", "--url-base", "--out"}) {
    if (!values.contains(required)) throw UsageError(std::string(required) + " is required");
  }
  if (values.contains("--identity") != values.contains("--key"))
    throw UsageError("--identity and --key go together");
  options.application = absolute(values["--app"]);
  options.urlBase = values["--url-base"];
  options.out = absolute(values["--out"]);
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    options.sourceDateEpoch = sourceDateEpoch(epoch);
    if (!options.sourceDateEpoch)
      throw UsageError("SOURCE_DATE_EPOCH must be whole seconds since 1970, at most 4294967295");
  }
  if (values.contains("--key")) {
    options.identity = absolute(values["--identity"]);
    options.key = absolute(values["--key"]);
  }
  return line;
}

int run(CommandLine& line) {
  if (!line.quiet && ::isatty(STDERR_FILENO) == 1) {
    line.options.progress = [](const std::string& step) { std::cerr << "zolta-release: " << step << "\n"; };
  }
  for (const auto& warning : zolta::release::modeWarnings(line.options.application))
    std::cerr << "zolta-release: warning: " << warning << "\n";
  const auto published = zolta::release::makeRelease(line.options);
  if (line.json) {
    std::cout << zolta::release::releaseSummaryJson(line.options.out);
  } else if (!line.quiet) {
    for (const auto& file : published) std::cout << file.path << "\t" << file.bytes << " bytes\n";
  }
  return zolta::release::doneStatus;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  try {
    line = parse(argc, argv);
  } catch (const UsageError& wrong) {
    std::cerr << "zolta-release: " << wrong.what() << "\n" << usage << "(zolta-release --help explains)\n";
    return zolta::release::usageStatus;
  }
  if (line.help) {
    std::cout << usage << help;
    return zolta::release::doneStatus;
  }
  if (line.version) {
    std::cout << "zolta-release " << zolta::zoltaInstallerVersion << "\n";
    return zolta::release::doneStatus;
  }
  zolta::release::handleInterruptions();
  try {
    return run(line);
  } catch (...) {
    const auto outcome = zolta::release::outcomeOf(std::current_exception());
    std::cerr << "zolta-release: " << outcome.text << "\n";
    return outcome.status;
  }
}
