/*
 * Binds the signature library's checks to the build's identifier and trust anchors, and runs each
 * inside `asTool` under the name of the matching command. An earlier tree is passed on to the
 * library.
 */
#include "install/SignatureCheck.h"

#include "BuildSettings.h"
#include "install/Command.h"
#include "platform/CodeSignature.h"

namespace zolta {

CheckedTree verifyApplication(const std::string& bundle, const CheckedTree* earlier) {
  return verifyApplication(bundle, zoltaTeam, earlier);
}

CheckedTree verifyApplication(const std::string& bundle, std::string_view team, const CheckedTree* earlier) {
  return asTool("codesign", [&] {
    // Certificate dates are ignored here and in the repeated check, so both judge a bundle alike;
    // the execution assessment passes no such choice.
    return verifyBundleSignature(bundle, {std::string(zoltaIdentifier), std::string(team)},
                                 zoltaTrustAnchorsPem, CertificateDates::ignoreDates, earlier);
  });
}

void verifyApplicationAgain(const std::string& bundle, const CheckedTree& earlier) {
  asTool("codesign", [&] {
    requireBundleSignature(bundle, {std::string(zoltaIdentifier), std::string(zoltaTeam)},
                           zoltaTrustAnchorsPem, CertificateDates::ignoreDates, &earlier);
  });
}

void assessExecution(const std::string& bundle, const CheckedTree* earlier) {
  asTool("spctl", [&] { assessBundleExecution(bundle, zoltaTrustAnchorsPem, earlier); });
}

}  // namespace zolta
