#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/BundleTree.h"
#include "platform/CmsSignature.h"
#include "platform/CodeResources.h"

namespace zolta {

// The bundle signature of this system, in two files of `Contents/_CodeSignature/`:
//   CodeResources  the record of the bundle (see CodeResources.h): the signed identifier and every file,
//                  folder and link except the signature folder itself;
//   CodeSignature  a detached DER CMS SignedData over the exact bytes of CodeResources, carrying the signer's
//                  certificate chain; the leaf names the team as its subject OU and allows code signing.
//
// Nested bundles: a folder inside a bundle that has its own `Contents/_CodeSignature/` is a nested signed
// bundle. The vendor signs nested bundles first and the outer bundle last; the outer record then lists the
// nested signature files as ordinary files, so the outer signature covers them too, and deep verification
// checks each nested signature on its own as well.

// What a verified bundle must satisfy. An absent field accepts any value; the recorded identifier must
// always equal the bundle's own CFBundleIdentifier.
struct SignatureRequirement {
  std::optional<std::string> identifier;
  std::optional<std::string> team;
};

// A CMS signature with a short certificate chain is a few kilobytes.
inline constexpr std::size_t codeSignatureLimit = 1024 * 1024;

// A record and the team whose signature over it held.
struct SignedRecord {
  CodeResources record;
  std::string team;
};

// The check of the two signature files' contents, held in memory: `codeSignature` is a valid detached
// signature over exactly `codeResources` whose leaf chains to `trustAnchorsPem` at the `dates` demanded, the
// leaf's team and the recorded identifier meet `requirement`, and the record is within the limits. Bundle
// verification runs it on the files of the bundle and then checks the tree and Info.plist; a differential
// update runs it on the index of a tree before anything of the tree exists. SignatureRefused otherwise.
SignedRecord verifySignedRecord(std::string_view codeResources, std::string_view codeSignature,
                                const SignatureRequirement& requirement, std::string_view trustAnchorsPem,
                                CertificateDates dates);

// Signs the bundle folder `bundle` as `identifier` with the chain (leaf first, then its intermediates) and
// the leaf's private key, replacing any previous signature of the bundle itself. Refuses (SignatureRefused,
// or a platform error for what cannot be read or written) bundles that verification would refuse for their
// shape: special files, links leaving the bundle, names that are not UTF-8, trees beyond the limits. A bundle
// already signed by this chain over the very record it has now keeps its signature bytes. The signature
// records `signingTime` (SOURCE_DATE_EPOCH, for reproducible releases), else the current time.
void signBundle(const std::string& bundle, const std::string& identifier,
                std::string_view certificateChainPem, std::string_view privateKeyPem,
                std::optional<std::time_t> signingTime = std::nullopt);

// Verifies the bundle strictly and deeply; throws SignatureRefused (or a platform error) when it fails:
// - both signature files are regular files reached without following a link, and the signature folder
//   holds nothing else;
// - CodeResources is within the limits; CodeSignature is a valid signature over it whose leaf chains to
//   `trustAnchorsPem` (the embedded intermediates untrusted) at the certificate `dates` demanded;
// - the leaf's team and the recorded identifier meet `requirement`, and the recorded identifier equals the
//   bundle's CFBundleIdentifier;
// - the tree on disk, read with lstat and never following a link, equals the record exactly: the same
//   paths, contents and execute bits of files, link texts, nothing else and no other file type; every link
//   resolves inside the bundle;
// - every nested signed bundle verifies the same way, for the same team.
// Returns the tree it checked. Given `earlier`, a tree this process scanned of the same objects (the same
// bundle, or the very folder moved since), the contents are read again only if an object's stamp changed;
// when `earlier` is a tree this check returned and nothing changed, only the signatures are verified again.
ScannedTree verifyBundleSignature(const std::string& bundle, const SignatureRequirement& requirement,
                                  std::string_view trustAnchorsPem,
                                  CertificateDates dates = CertificateDates::ignoreDates,
                                  const ScannedTree* earlier = nullptr);

// The same check, for a caller that needs no tree back (and so no copy of `earlier`).
void requireBundleSignature(const std::string& bundle, const SignatureRequirement& requirement,
                            std::string_view trustAnchorsPem,
                            CertificateDates dates = CertificateDates::ignoreDates,
                            const ScannedTree* earlier = nullptr);

// The execution assessment: the bundle verifies (any identifier and team) with certificates valid now, and
// its main executable `Contents/MacOS/<CFBundleExecutable>` is a regular file with an execute bit. `earlier`
// as above.
void assessBundleExecution(const std::string& bundle, std::string_view trustAnchorsPem,
                           const ScannedTree* earlier = nullptr);

}  // namespace zolta
