#pragma once

#include <string>
#include <string_view>

namespace zolta {

// The installer's signature check of an application bundle, done by the bundle signature library where the
// original runs `codesign --verify --deep --strict -R <requirement>`: the requirement is the client's
// identifier `zoltaIdentifier` and the signing team `zoltaTeam`, with the build's trust anchors. Any refusal
// is the tool failure for `codesign`. Safe to call from any thread.
void verifyApplication(const std::string& bundle);

// The same check with the signing team of the payload manifest (for staging).
void verifyApplication(const std::string& bundle, std::string_view team);

// The execution assessment (`spctl --assess --type execute` elsewhere): the signature chains to the trust
// anchors with certificates valid now, and the main executable exists, is a regular file and executable.
// Any refusal is the tool failure for `spctl`.
void assessExecution(const std::string& bundle);

}  // namespace zolta
