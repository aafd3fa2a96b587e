// zolta-release: makes a vendor release of the client from its built application bundle.
//   zolta-release --app path/ZoltaNext.app --url-base https://HOST/downloads/files --out DIR
//                 [--identity CHAIN.pem --key KEY.pem] [--no-tree] [--previous EARLIER.app]...
// Writes DIR/payload.json and DIR/files/ (the disk image, the incremental zip and, unless --no-tree, the
// index, objects and patches of updates by what changed), checked with the installer's own code and
// settings first. --previous names the signed application of an earlier release that installed copies may
// update from, the most recent first, at most three: a weekly release's patches then serve users up to
// three weeks behind, and anyone older fetches compressed objects, still far less than the image, while
// every further base would add its patches to each release's upload and index. SOURCE_DATE_EPOCH, when
// set, is the time recorded in the signature, the image and the zip, and the key must sign reproducibly (EC,
// RSA with PKCS #1 v1.5, Ed25519 or Ed448; RSA-PSS and DSA keys are refused). Objects of the application
// writable by group or others, or with set-id bits, are named in a warning: installs never give them those
// modes. Exit status: 0 made, 1 refused or failed, 2 wrong usage (a malformed SOURCE_DATE_EPOCH included).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include "BuildSettings.h"
#include "release/Interruption.h"
#include "release/ModeWarnings.h"
#include "release/Release.h"
#include "release/ReleaseCheck.h"

namespace {

constexpr const char* usage =
    "usage: zolta-release --app path/ZoltaNext.app --url-base https://HOST/downloads/files --out DIR\n"
    "                     [--identity CHAIN.pem --key KEY.pem] [--no-tree] [--previous EARLIER.app]...\n"
    "SOURCE_DATE_EPOCH, when set, is the time the release records (seconds since 1970, at most "
    "4294967295),\n"
    "and the release is reproducible: the same bundle gives the same bytes. Reproducible signing takes EC,\n"
    "RSA (PKCS #1 v1.5), Ed25519 and Ed448 keys; RSA-PSS, DSA and other keys sign differently each time\n"
    "and are refused while SOURCE_DATE_EPOCH is set.\n";

// SOURCE_DATE_EPOCH of reproducible builds: whole seconds since 1970, within what the image can carry.
std::optional<std::int64_t> sourceDateEpoch(std::string_view text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::int64_t seconds = std::stoll(std::string(text));
  return seconds <= 0xFFFFFFFF ? std::optional(seconds) : std::nullopt;
}

constexpr std::size_t previousLimit = 3;

std::optional<zolta::release::ReleaseOptions> parse(int argc, char** argv) {
  std::map<std::string, std::string> values;
  zolta::release::ReleaseOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
#if ZOLTA_TEST_BUILD
    // Test builds only: the installer's own tests need releases that it must refuse.
    if (name == "--unchecked") {
      options.checked = false;
      continue;
    }
#endif
    if (name == "--no-tree") {
      options.tree = false;
      continue;
    }
    if (name == "--previous") {
      if (i + 1 >= argc || options.previous.size() == previousLimit) return std::nullopt;
      options.previous.push_back(argv[++i]);
      continue;
    }
    if (!(name == "--app" || name == "--url-base" || name == "--out" || name == "--identity" ||
          name == "--key") ||
        i + 1 >= argc || values.contains(name)) {
      return std::nullopt;
    }
    values[name] = argv[++i];
  }
  if (!values.contains("--app") || !values.contains("--url-base") || !values.contains("--out"))
    return std::nullopt;
  if (values.contains("--identity") != values.contains("--key")) return std::nullopt;
  auto absolute = [](const std::string& path) {
    return std::filesystem::absolute(path).lexically_normal().string();
  };
  auto withoutTrailingSlash = [](std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return path;
  };
  for (std::string& earlier : options.previous) earlier = withoutTrailingSlash(absolute(earlier));
  options.application = withoutTrailingSlash(absolute(values["--app"]));
  options.urlBase = values["--url-base"];
  options.out = withoutTrailingSlash(absolute(values["--out"]));
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    options.sourceDateEpoch = sourceDateEpoch(epoch);
    if (!options.sourceDateEpoch) return std::nullopt;
  }
  if (values.contains("--key")) {
    options.identity = absolute(values["--identity"]);
    options.key = absolute(values["--key"]);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << usage;
    return 2;
  }
  zolta::release::handleInterruptions();
  try {
    for (const auto& warning : zolta::release::modeWarnings(options->application))
      std::cerr << "zolta-release: warning: " << warning << "\n";
    for (const auto& file : zolta::release::makeRelease(*options))
      std::cout << file.path << "\t" << file.bytes << " bytes\n";
    return 0;
  } catch (const zolta::release::ReleaseRefused& refusal) {
    std::cerr << "zolta-release: refused: " << refusal.what() << "\n";
  } catch (const std::exception& error) {
    std::cerr << "zolta-release: " << error.what() << "\n";
  }
  return 1;
}
