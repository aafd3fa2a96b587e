/*
 * Refuses unsuitable folders and URL bases by looking at file status, a probe manifest and the
 * signature of an earlier application. requireRealFolder and checkPrevious share statusOf, which
 * examines a path without following a final link. checkUrlBase builds its probe with manifestFor
 * and treeSourceFor, then lets Payload's own rules judge it. Refusals from those rules and from
 * the signature check are rethrown as ReleaseRefused with the option named in front.
 */
#include "release/InputChecks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "BuildSettings.h"
#include "platform/CodeSignature.h"
#include "platform/Files.h"
#include "release/Manifest.h"
#include "release/ReleaseCheck.h"

namespace zolta::release {
namespace {

// lstat describes a link itself, which requireRealFolder depends on. Pass `path` without a
// trailing slash: with one, the system follows the link.
struct stat statusOf(const std::string& option, const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0)
    throw ReleaseRefused(option + " " + path + ": " + std::strerror(errno));
  return status;
}

}  // namespace

void requireRealFolder(const std::string& option, const std::string& path) {
  const struct stat status = statusOf(option, path);
  if (S_ISLNK(status.st_mode)) {
    std::error_code error;
    // The error_code form keeps a dangling link from throwing here; the message then leaves out
    // the target.
    const auto target = std::filesystem::canonical(path, error);
    throw ReleaseRefused(option + " " + path + ": a symbolic link" +
                         (error ? std::string() : " to " + target.string()) +
                         ": give the application folder itself, which the release reads and signs in place");
  }
  if (!S_ISDIR(status.st_mode))
    throw ReleaseRefused(option + " " + path + ": not a folder: give the application bundle's folder");
}

void checkUrlBase(const std::string& urlBase, bool tree) {
  // The manifest as the release will write it, with placeholders where the installer checks only the form.
  const Pinned placeholder{std::string(64, '0'), 1'000'001};
  // The placeholder size, 1,000,001 bytes, is the lower limit that manifestRulesText gives for an
  // image, so that the URLs decide the outcome.
  Payload probe = manifestFor(urlBase, placeholder, placeholder);
  const std::string what = "--url-base " + urlBase + ": ";
  try {
    probe.validate();
  } catch (const std::exception& refused) {
    throw ReleaseRefused(
        what + "payload.json: the manifest rules (" + manifestRulesText() +
        ") refuse the URLs it gives: give the https:// URL where files/ will be served, like https://" +
        std::string(zoltaDownloadHost) + "/downloads/files\n  the installer would say: " + refused.what());
  }
  if (!tree) return;
  // treeUsable reports by its result where validate throws, so an unusable tree has to be turned
  // into a refusal here.
  probe.tree = treeSourceFor(urlBase, PublishedTree{placeholder.sha256, placeholder.bytes, std::nullopt, {}});
  if (!probe.treeUsable())
    throw ReleaseRefused(what +
                         "the tree's URLs break the installer's rules, so it would ignore the tree: "
                         "give a shorter URL base, or release with --no-tree");
}

void checkPrevious(const std::string& earlier, const std::string& application) {
  requireRealFolder("--previous", earlier);
  const struct stat status = statusOf("--previous", earlier);
  const struct stat released = statusOf("--app", application);
  // Device and inode together identify a folder, so one folder reached by two spellings, such as
  // through a linked parent, still counts as the same.
  if (status.st_dev == released.st_dev && status.st_ino == released.st_ino)
    throw ReleaseRefused(
        "--previous " + earlier +
        ": the application being released: name the signed ZoltaNext.app of an earlier release");
  const std::string what = "--previous " + earlier + ": ";
  const std::string expected =
      "--previous takes the signed ZoltaNext.app that an earlier release was made from";
  if (!itemExists(joinPath(earlier, std::string(codeResourcesFile)))) {
    // Either name suggests the output folder of a release, a mix-up that gets its own message
    // ahead of the general one.
    if (itemExists(joinPath(earlier, "payload.json")) || itemExists(joinPath(earlier, "files")))
      throw ReleaseRefused(what + "a release folder, not an application: " + expected);
    throw ReleaseRefused(what + "not a signed bundle (no " + std::string(codeResourcesFile) +
                         "): " + expected);
  }
  try {
    // Both identifier and team must match. Exceptions other than SignatureRefused pass through
    // unchanged.
    requireBundleSignature(earlier, {std::string(zoltaIdentifier), std::string(zoltaTeam)},
                           zoltaTrustAnchorsPem);
  } catch (const SignatureRefused& refused) {
    throw ReleaseRefused(what + "not a signed release of " + std::string(zoltaIdentifier) + " by team " +
                         std::string(zoltaTeam) + ": " + refused.what() + ": " + expected +
                         ", unchanged since");
  }
}

}  // namespace zolta::release
