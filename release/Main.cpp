// zolta-release: makes a vendor release of the client from its built application bundle.
//   zolta-release --app path/ZoltaNext.app --url-base https://HOST/downloads/files --out DIR
//                 [--identity CHAIN.pem --key KEY.pem] [--no-tree]
// Writes DIR/payload.json and DIR/files/ (the disk image, the incremental zip and, unless --no-tree, the
// index and object store of updates by what changed), checked with the installer's own code and settings
// first. Exit status: 0 made, 1 refused or failed, 2 wrong usage.

#include <filesystem>
#include <iostream>
#include <map>

#include "BuildSettings.h"
#include "release/Release.h"
#include "release/ReleaseCheck.h"

namespace {

constexpr const char* usage =
    "usage: zolta-release --app path/ZoltaNext.app --url-base https://HOST/downloads/files --out DIR\n"
    "                     [--identity CHAIN.pem --key KEY.pem] [--no-tree]\n";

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
  options.application = absolute(values["--app"]);
  while (options.application.size() > 1 && options.application.ends_with('/')) options.application.pop_back();
  options.urlBase = values["--url-base"];
  options.out = absolute(values["--out"]);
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
  try {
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
