#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zolta::release {

// The form of the two signing files' texts, `chain` read from `chainFile` and `key` from `keyFile`: the
// chain holds a PEM certificate, and the two were not given the other way round. ReleaseRefused naming both
// files otherwise; the signing code itself would only say that it found no certificate.
void checkIdentityFiles(const std::string& chainFile, const std::string& chain, const std::string& keyFile,
                        const std::string& key);

// Checks the signing identity before anything is signed with it: `chainFile` holds the certificate chain and
// `keyFile` the leaf's private key, the key signs (reproducibly, given `signingTime`) and belongs to the
// leaf, the chain leads to this build's trust anchors with every certificate valid now, and the leaf names
// this build's team. A trial signature over a few bytes is made and verified by the installer's own code.
// ReleaseRefused naming the file, the rule and what to do; a platform error when a file cannot be read.
void checkIdentity(const std::string& chainFile, const std::string& keyFile,
                   std::optional<std::int64_t> signingTime);

}  // namespace zolta::release
