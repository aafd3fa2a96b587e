// zolta-codesign: the vendor's tool that signs application bundles and verifies their signatures.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "platform/BundleInfo.h"
#include "platform/CodeSignature.h"
#include "platform/Error.h"
#include "platform/Files.h"

namespace {

constexpr const char* usageText =
    "usage: zolta-codesign sign --identity CHAIN.pem --key KEY.pem [--identifier ID] BUNDLE\n"
    "       zolta-codesign verify [--identifier ID] [--team TEAM] [--anchors ROOTS.pem] [--assess] BUNDLE\n"
    "\n"
    "sign     signs BUNDLE with the certificate chain (leaf first, then intermediates) and the leaf's key;\n"
    "         ID defaults to the CFBundleIdentifier of BUNDLE/Contents/Info.plist. Sign nested bundles "
    "first\n"
    "         and the outer bundle last: the outer signature covers the nested signatures as ordinary "
    "files.\n"
    "verify   verifies BUNDLE strictly and deeply against the trust anchors (default: the build's), and\n"
    "         when given, the identifier and the team; --assess also demands certificates valid now and an\n"
    "         executable main program, as the installer's execution assessment does.\n";

constexpr int refusedStatus = 1;
constexpr int usageStatus = 2;

struct Arguments {
  std::string action;
  std::map<std::string, std::string> options;
  bool assess = false;
  std::string bundle;
};

std::optional<Arguments> parseArguments(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Arguments parsed;
  parsed.action = argv[1];
  const bool signing = parsed.action == "sign";
  if (!signing && parsed.action != "verify") return std::nullopt;
  const std::vector<std::string> valued =
      signing ? std::vector<std::string>{"--identity", "--key", "--identifier"}
              : std::vector<std::string>{"--identifier", "--team", "--anchors"};
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    if (!signing && argument == "--assess") {
      parsed.assess = true;
    } else if (std::find(valued.begin(), valued.end(), argument) != valued.end()) {
      if (i + 1 >= argc || !parsed.options.emplace(argument, argv[i + 1]).second) return std::nullopt;
      ++i;
    } else if (argument.starts_with("-") || !parsed.bundle.empty()) {
      return std::nullopt;
    } else {
      parsed.bundle = argument;
    }
  }
  if (parsed.bundle.empty()) return std::nullopt;
  if (signing && (!parsed.options.count("--identity") || !parsed.options.count("--key"))) return std::nullopt;
  return parsed;
}

std::optional<std::string> option(const Arguments& arguments, const std::string& name) {
  auto found = arguments.options.find(name);
  if (found == arguments.options.end()) return std::nullopt;
  return found->second;
}

void sign(const Arguments& arguments) {
  std::string chain = zolta::readFile(*option(arguments, "--identity"));
  std::string key = zolta::readFile(*option(arguments, "--key"));
  std::string identifier =
      option(arguments, "--identifier").value_or(zolta::readBundleInfo(arguments.bundle).identifier);
  zolta::signBundle(arguments.bundle, identifier, chain, key);
}

void verify(const Arguments& arguments) {
  std::optional<std::string> anchorsFile = option(arguments, "--anchors");
  std::string anchors =
      anchorsFile ? zolta::readFile(*anchorsFile) : std::string(zolta::zoltaTrustAnchorsPem);
  zolta::SignatureRequirement requirement{option(arguments, "--identifier"), option(arguments, "--team")};
  if (arguments.assess) {
    zolta::verifyBundleSignature(arguments.bundle, requirement, anchors, zolta::CertificateDates::validNow);
    zolta::assessBundleExecution(arguments.bundle, anchors);
  } else {
    zolta::verifyBundleSignature(arguments.bundle, requirement, anchors);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Arguments> arguments = parseArguments(argc, argv);
  if (!arguments) {
    std::fputs(usageText, stderr);
    return usageStatus;
  }
  try {
    if (arguments->action == "sign") {
      sign(*arguments);
    } else {
      verify(*arguments);
    }
  } catch (...) {
    std::string reason = zolta::describe(std::current_exception());
    std::fprintf(stderr, "zolta-codesign: %s: %s\n", arguments->bundle.c_str(), reason.c_str());
    return refusedStatus;
  }
  return 0;
}
