/*
 * Builds small application bundles on disk for tests and signs them by running the zolta-codesign
 * program. The tree is laid out completely before the tool is given its folder, so a file added to
 * the fixture belongs in the layout step, ahead of signing. A failed signing surfaces as an
 * exception.
 */
#include "support/BundleFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/TestSupport.h"

namespace zolta::test {
namespace {

// Reads each input character once, so the ampersand of an inserted entity is not escaped again.
// Quotes pass unchanged, which is enough for text between tags but not for attribute values.
std::string xmlEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  return escaped;
}

std::string infoPlist(const BundleSpec& spec) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>" +
         xmlEscaped(spec.identifier) +
         "</string>\n"
         "  <key>CFBundleExecutable</key>\n  <string>ZoltaNext</string>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>" +
         xmlEscaped(spec.version) + "</string>\n" +
         (spec.probationSeconds ? "  <key>ZoltaProbationSeconds</key>\n  <integer>" +
                                      std::to_string(*spec.probationSeconds) + "</integer>\n"
                                : std::string()) +
         "</dict>\n</plist>\n";
}

// Bytes that differ from block to block, so that a payload is not one repeated page.
std::string payload(std::size_t size) {
  std::string bytes(size, '\0');
  // The start must not be zero, because shifts and exclusive-ors would then give zero forever.
  // Being fixed, it yields the same bytes on every run, and a shorter payload is a prefix of a
  // longer one.
  std::uint32_t state = 2463534242u;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

}  // namespace

TestSigner testSigner(const std::string& name) {
  return {testPki(name + "-chain.pem"), testPki(name + ".key")};
}

void makeBundle(const std::string& bundle, const BundleSpec& spec) {
  namespace fs = std::filesystem;
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::create_directories(bundle + "/Contents/Resources/bin");
  writeFile(bundle + "/Contents/Info.plist", infoPlist(spec));
  writeFile(bundle + "/Contents/MacOS/ZoltaNext", readFileText(spec.executableSource), 0755);
  writeFile(bundle + "/Contents/Resources/readme.txt", "Zolta test client " + spec.version + "\n");
  writeFile(bundle + "/Contents/Resources/bin/helper", "#!/bin/sh\nexit 0\n", 0755);
  // The target is relative to the link's own folder, so it still resolves when the bundle is moved
  // or copied. Creating the link throws if it already exists, so a bundle cannot be made twice at
  // the same path.
  fs::create_symlink("readme.txt", bundle + "/Contents/Resources/current");
  if (spec.payloadBytes > 0)
    writeFile(bundle + "/Contents/Resources/payload.bin", payload(spec.payloadBytes));
  if (spec.requiredComponent) {
    std::string component = bundle + "/" + requiredComponentPath;
    fs::create_directories(fs::path(component).parent_path());
    // The version is part of the content, so bundles of different versions differ in this file
    // too.
    writeFile(component, "export const gateway = '" + spec.version + "';\n");
  }
}

void signWithTool(const std::string& bundle, const TestSigner& signer,
                  const std::optional<std::string>& identifier) {
  std::vector<std::string> arguments{"sign", "--identity", signer.chain, "--key", signer.key};
  if (identifier) {
    arguments.push_back("--identifier");
    arguments.push_back(*identifier);
  }
  arguments.push_back(bundle);
  ProcessResult result = runProgram(stageBin("zolta-codesign"), arguments);
  // Throwing here keeps a test from going on with a bundle that was not signed, and carries the
  // tool's own error text.
  if (result.status != 0) throw std::runtime_error("zolta-codesign sign failed: " + result.err);
}

std::string makeSignedBundle(const std::string& folder, const BundleSpec& spec, const TestSigner& signer,
                             const std::string& name) {
  std::string bundle = folder + "/" + name;
  makeBundle(bundle, spec);
  signWithTool(bundle, signer);
  return bundle;
}

}  // namespace zolta::test
