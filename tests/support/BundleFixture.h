#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "BuildSettings.h"

namespace zolta::test {

// What a test client bundle holds. Every bundle has Contents/Info.plist (CFBundleIdentifier,
// CFBundleExecutable "ZoltaNext", CFBundleShortVersionString), Contents/MacOS/ZoltaNext (a copy of a compiled
// program), Contents/Resources/readme.txt, an executable Contents/Resources/bin/helper and the link
// Contents/Resources/current -> readme.txt.
struct BundleSpec {
  std::string identifier = std::string(zoltaIdentifier);
  std::string version = "1.0.0";
  std::string executableSource = "/bin/true";  // an ELF program, copied as the main executable
  std::size_t payloadBytes = 0;                // > 0: Contents/Resources/payload.bin of this many bytes
  bool requiredComponent = true;               // the client's required transcription gateway module
  std::optional<int> probationSeconds = std::nullopt;  // ZoltaProbationSeconds in Info.plist
};

inline constexpr const char* requiredComponentPath =
    "Contents/Resources/app/client/products/packaging/host/transcription-gateway.mjs";

// A signing identity of the test PKI: the chain file (leaf first) and the key file.
struct TestSigner {
  std::string chain;
  std::string key;
};
// "leaf", "other-team-leaf", "expired-leaf", "noeku-leaf" or "adhoc".
TestSigner testSigner(const std::string& name);

// Builds the unsigned bundle folder `bundle` (its parent must exist).
void makeBundle(const std::string& bundle, const BundleSpec& spec = {});

// Signs `bundle` by running the real `zolta-codesign sign` as the vendor does; throws with the tool's error
// text when it refuses. `identifier` defaults (in the tool) to the bundle's CFBundleIdentifier.
void signWithTool(const std::string& bundle, const TestSigner& signer = testSigner("leaf"),
                  const std::optional<std::string>& identifier = std::nullopt);

// makeBundle and signWithTool in one: returns `folder`/`name`.
std::string makeSignedBundle(const std::string& folder, const BundleSpec& spec = {},
                             const TestSigner& signer = testSigner("leaf"),
                             const std::string& name = "ZoltaNext.app");

}  // namespace zolta::test
