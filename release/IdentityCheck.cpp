/*
 * Proves that a certificate chain and a private key can sign a release before they are used for
 * one. checkIdentity reads both files, has checkIdentityFiles judge their form, then signs a short
 * text and verifies that signature against this build's trust anchors. Each stage relies on the
 * one before it, so the first broken rule is the one reported. Refusals from the signing and
 * verifying code become ReleaseRefused, with the option, the file and advice added.
 */
#include "release/IdentityCheck.h"

#include "BuildSettings.h"
#include "platform/CmsSignature.h"
#include "platform/CodeResources.h"
#include "platform/Files.h"
#include "release/ReleaseCheck.h"

namespace zolta::release {
namespace {

// An empty `label` matches a PEM block of any kind, which lets the swap test notice a key in the
// chain file.
bool holds(const std::string& pem, const char* label) {
  return pem.find(std::string("-----BEGIN ") + label) != std::string::npos;
}

// What to do about a chain the installer's check refused, by the check's own words.
std::string chainAdvice(const std::string& why) {
  // The match is on the verifier's wording: a message with none of these phrases gets the general
  // advice at the end.
  if (why.find("local issuer") != std::string::npos || why.find("issuer certificate") != std::string::npos)
    return "the chain file must hold the intermediate certificate(s) after the leaf, up to this build's "
           "trust anchors";
  if (why.find("expired") != std::string::npos || why.find("not yet valid") != std::string::npos)
    return "every certificate of the chain must be valid now, as the execution assessment of every install "
           "demands; renew the certificate";
  return "the chain must lead from a code-signing leaf to this build's trust anchors (ZOLTA_TRUST_ANCHORS)";
}

}  // namespace

void checkIdentityFiles(const std::string& chainFile, const std::string& chain, const std::string& keyFile,
                        const std::string& key) {
  // Tested before the plainer rule below, which would refuse the same chain file without
  // mentioning the swap.
  if (!holds(chain, "CERTIFICATE") && holds(chain, "") && holds(key, "CERTIFICATE"))
    throw ReleaseRefused("--identity " + chainFile + ", --key " + keyFile +
                         ": the two look swapped: --identity takes the certificate chain (leaf first), --key "
                         "the leaf's private key");
  if (!holds(chain, "CERTIFICATE"))
    throw ReleaseRefused(
        "--identity " + chainFile +
        ": no PEM certificate in it: it must hold the leaf certificate, then its intermediates");
}

void checkIdentity(const std::string& chainFile, const std::string& keyFile,
                   std::optional<std::int64_t> signingTime) {
  const std::string chain = readFile(chainFile);
  const std::string key = readFile(keyFile);
  const std::string files = "--identity " + chainFile + ", --key " + keyFile;
  checkIdentityFiles(chainFile, chain, keyFile, key);
  if (signingTime) requireReproducibleKey(key, keyFile);

  const std::string trial = "a trial signature of the release's signing identity";
  std::string signature;
  try {
    signature = signDetached(trial, chain, key, signingTime);
  } catch (const SignatureRefused& refused) {
    throw ReleaseRefused(files + ": " + refused.what() +
                         ": the key must be the private key of the first certificate of the chain");
  }
  std::string team;
  try {
    // validNow judges the certificates by the present date, even when `signingTime` lies in the
    // past.
    team = verifyDetached(signature, trial, zoltaTrustAnchorsPem, CertificateDates::validNow);
  } catch (const SignatureRefused& refused) {
    throw ReleaseRefused("--identity " + chainFile + ": " + refused.what() + ": " +
                         chainAdvice(refused.what()));
  }
  // The chain has verified by now, so a mismatch here means a working identity that belongs to
  // another team.
  if (team != zoltaTeam)
    throw ReleaseRefused("--identity " + chainFile + ": signed by another team: the leaf names team " + team +
                         ", and this build's installer accepts team " + std::string(zoltaTeam) + " only");
}

}  // namespace zolta::release
