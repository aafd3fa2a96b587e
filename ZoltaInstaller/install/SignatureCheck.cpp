#include "install/SignatureCheck.h"

#include "BuildSettings.h"
#include "install/Command.h"
#include "platform/CodeSignature.h"

namespace zolta {

void verifyApplication(const std::string& bundle) {
  verifyApplication(bundle, zoltaTeam);
}

void verifyApplication(const std::string& bundle, std::string_view team) {
  asTool("codesign", [&] {
    verifyBundleSignature(bundle, {std::string(zoltaIdentifier), std::string(team)}, zoltaTrustAnchorsPem,
                          CertificateDates::ignoreDates);
  });
}

void assessExecution(const std::string& bundle) {
  asTool("spctl", [&] { assessBundleExecution(bundle, zoltaTrustAnchorsPem); });
}

}  // namespace zolta
