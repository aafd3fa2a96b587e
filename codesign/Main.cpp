// zolta-codesign: the vendor's tool that signs application bundles and verifies their signatures.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BuildSettings.h"
#include "BuildVersion.h"
#include "platform/BundleInfo.h"
#include "platform/CodeSignature.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "release/IdentityCheck.h"
#include "release/ToolOutcome.h"

namespace {

// Kept apart from helpText because wrong usage prints this part alone, on standard error, while
// --help prints both on standard output.
constexpr const char* usageText =
    "usage: zolta-codesign sign --identity CHAIN.pem --key KEY.pem [--identifier ID] BUNDLE\n"
    "       zolta-codesign verify [--identifier ID] [--team TEAM] [--anchors ROOTS.pem] [--assess] BUNDLE\n"
    "       zolta-codesign --help | --version\n";

constexpr const char* helpText =
    "\n"
    "sign     signs BUNDLE with the certificate chain (leaf first, then intermediates) and the leaf's key;\n"
    "         ID defaults to the CFBundleIdentifier of BUNDLE/Contents/Info.plist. Sign nested bundles "
    "first\n"
    "         and the outer bundle last: the outer signature covers the nested signatures as ordinary "
    "files.\n"
    "verify   verifies BUNDLE strictly and deeply against the trust anchors (default: the build's), and\n"
    "         when given, the identifier and the team; --assess also demands certificates valid now and an\n"
    "         executable main program, as the installer's execution assessment does.\n"
    "\n"
    "  --identity FILE    (sign) PEM certificate chain: the code-signing leaf first, then its intermediates\n"
    "  --key FILE         (sign) PEM private key of the leaf\n"
    "  --identifier ID    (sign) the identifier to sign as; (verify) the identifier the bundle must carry\n"
    "  --team TEAM        (verify) the team the leaf must name (its subject OU)\n"
    "  --anchors FILE     (verify) PEM trust anchors instead of the build's\n"
    "  --assess           (verify) also the execution assessment\n"
    "  --help             this text, on standard output\n"
    "  --version          the version of this tool\n"
    "\n"
    "Exit status: 0 signed or verified; 1 refused (the signature does not hold, or an input breaks a rule "
    "or\n"
    "is missing); 2 wrong usage; 3 a system error (a read or write failed: the system's text and the "
    "path).\n";

// The command line once its shape is accepted. Options are keyed by the flag with its dashes, such
// as "--key"; --assess has its own field because it takes no value.
struct Arguments {
  std::string action;
  std::map<std::string, std::string> options;
  bool assess = false;
  std::string bundle;
};

// Judges only the shape of the command line and opens no file. Every form of wrong usage gives
// nullopt, which main answers with the usage text and usageStatus.
std::optional<Arguments> parseArguments(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Arguments parsed;
  parsed.action = argv[1];
  const bool signing = parsed.action == "sign";
  if (!signing && parsed.action != "verify") return std::nullopt;
  // The flags that take a value depend on the action. "sign --team T" is therefore wrong usage:
  // --team is not in the signing list and falls through to the branch that refuses leading dashes.
  const std::vector<std::string> valued =
      signing ? std::vector<std::string>{"--identity", "--key", "--identifier"}
              : std::vector<std::string>{"--identifier", "--team", "--anchors"};
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    if (!signing && argument == "--assess") {
      parsed.assess = true;
    } else if (std::find(valued.begin(), valued.end(), argument) != valued.end()) {
      // The bounds check comes first, so argv is never read past its end. emplace reports false
      // for a flag already seen, which makes a repeated option wrong usage instead of letting one
      // value win. The value is taken as it stands, even if it starts with a dash.
      if (i + 1 >= argc || !parsed.options.emplace(argument, argv[i + 1]).second) return std::nullopt;
      ++i;
    } else if (argument.starts_with("-") || !parsed.bundle.empty()) {
      // An unknown flag or a second bundle. A bundle whose name starts with a dash has to be given
      // as "./-name".
      return std::nullopt;
    } else {
      parsed.bundle = argument;
    }
  }
  if (parsed.bundle.empty()) return std::nullopt;
  if (signing && (!parsed.options.count("--identity") || !parsed.options.count("--key"))) return std::nullopt;
  return parsed;
}

// Keeps an option that was not given (nullopt) distinct from one given as empty text, which the
// callers need for their defaults and requirements.
std::optional<std::string> option(const Arguments& arguments, const std::string& name) {
  auto found = arguments.options.find(name);
  if (found == arguments.options.end()) return std::nullopt;
  return found->second;
}

void sign(const Arguments& arguments) {
  // Dereferencing without a test relies on parseArguments, which lets a sign command through only
  // with both --identity and --key.
  std::string chain = zolta::readFile(*option(arguments, "--identity"));
  std::string key = zolta::readFile(*option(arguments, "--key"));
  // Runs before signBundle, so an exception from the identity check ends the run before signing
  // begins.
  zolta::release::checkIdentityFiles(*option(arguments, "--identity"), chain, *option(arguments, "--key"),
                                     key);
  // The argument of value_or is evaluated in either case, so the bundle's info is read even when
  // --identifier is given.
  std::string identifier =
      option(arguments, "--identifier").value_or(zolta::readBundleInfo(arguments.bundle).identifier);
  zolta::signBundle(arguments.bundle, identifier, chain, key);
}

void verify(const Arguments& arguments) {
  std::optional<std::string> anchorsFile = option(arguments, "--anchors");
  // Anchors from a file replace the built-in ones; the two sets are not merged.
  std::string anchors =
      anchorsFile ? zolta::readFile(*anchorsFile) : std::string(zolta::zoltaTrustAnchorsPem);
  // An option left out stays nullopt in the requirement, so the requirement carries only what the
  // command line asked for.
  zolta::SignatureRequirement requirement{option(arguments, "--identifier"), option(arguments, "--team")};
  if (arguments.assess) {
    // The signature comes first, and an exception there skips the assessment. Both calls get the
    // same anchors, so --anchors governs the assessment too.
    zolta::verifyBundleSignature(arguments.bundle, requirement, anchors, zolta::CertificateDates::validNow);
    zolta::assessBundleExecution(arguments.bundle, anchors);
  } else {
    zolta::verifyBundleSignature(arguments.bundle, requirement, anchors);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zolta::release;
  // Recognized only as the sole argument: "sign --help" goes on to parseArguments and ends as
  // wrong usage.
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(usageText, stdout);
    std::fputs(helpText, stdout);
    return doneStatus;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("zolta-codesign %s\n", std::string(zolta::zoltaInstallerVersion).c_str());
    return doneStatus;
  }
  std::optional<Arguments> arguments = parseArguments(argc, argv);
  if (!arguments) {
    std::fputs(usageText, stderr);
    return usageStatus;
  }
  // Both actions report failure only by throwing, so reaching the end of this block means success.
  // The catch takes any exception type and leaves the choice of status and text to outcomeOf.
  try {
    if (arguments->action == "sign") {
      sign(*arguments);
    } else {
      verify(*arguments);
    }
  } catch (...) {
    ToolOutcome outcome = outcomeOf(std::current_exception());
    // "refused: BUNDLE: why", "error: BUNDLE: why": the bundle the run was about, then the reason.
    const std::size_t colon = outcome.text.find(": ");
    // For "refused: why" the colon is at 7, so the bundle goes in at 9 and gives "refused: BUNDLE:
    // why". This relies on the outcome's text containing ": ".
    outcome.text.insert(colon + 2, arguments->bundle + ": ");
    std::fprintf(stderr, "zolta-codesign: %s\n", outcome.text.c_str());
    return outcome.status;
  }
  return doneStatus;
}
