#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zolta {

// Which certificate dates a signature check demands. A signature made while the certificates were valid
// stays valid afterwards (`ignoreDates`, the plain signature check); running the code demands certificates
// valid now (`validNow`, the execution assessment).
enum class CertificateDates { ignoreDates, validNow };

// A detached DER CMS SignedData over `content`, signed with `privateKeyPem` by the first certificate of
// `certificateChainPem` and carrying the whole chain. It records `signingTime` as its signing time, the
// current time without one; with a signing time, the key must sign reproducibly (requireReproducibleKey), so
// the same inputs give the same bytes.
// SignatureRefused when the key does not belong to that certificate or the texts cannot be read.
std::string signDetached(std::string_view content, std::string_view certificateChainPem,
                         std::string_view privateKeyPem,
                         std::optional<std::time_t> signingTime = std::nullopt);

// Refuses (SignatureRefused, naming `keyName` and the rule) a private key that does not sign reproducibly
// (see signsReproducibly): a release that records SOURCE_DATE_EPOCH promises the same bytes for the same
// bundle. signDetached applies it whenever it is given a signing time.
void requireReproducibleKey(std::string_view privateKeyPem, const std::string& keyName);

// Checks that `signature` is a detached CMS SignedData with exactly one signer, valid over `content`, whose
// certificate chains through the embedded certificates (untrusted) to one of `trustAnchorsPem` at the
// `dates` demanded, and that the signer's certificate is a code-signing leaf (not a CA, code-signing
// extended key usage). Returns the leaf's one subject OU (the team). SignatureRefused otherwise.
std::string verifyDetached(std::string_view signature, std::string_view content,
                           std::string_view trustAnchorsPem, CertificateDates dates);

// Whether `signature` is a valid signature over `content` made by the first certificate of
// `certificateChainPem` and carrying exactly that chain. Trust is not judged here.
bool isSignedWithChain(std::string_view signature, std::string_view content,
                       std::string_view certificateChainPem);

}  // namespace zolta
