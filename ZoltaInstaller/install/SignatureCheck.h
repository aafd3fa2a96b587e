#pragma once

#include <string>
#include <string_view>

#include "platform/BundleTree.h"

namespace zolta {

// The tree of a bundle as one check read it. A later check of the same objects in the same run (the
// execution assessment of the staged tree, the check of the copy that was moved out of staging) is handed
// it and proves by the objects' stamps that nothing changed, instead of reading every byte again; any
// change makes it read everything.
using CheckedTree = ScannedTree;

// The installer's signature check of an application bundle, done by the bundle signature library where the
// original runs `codesign --verify --deep --strict -R <requirement>`: the requirement is the client's
// identifier `zoltaIdentifier` and the signing team `zoltaTeam`, with the build's trust anchors. Any refusal
// is the tool failure for `codesign`. Safe to call from any thread.
CheckedTree verifyApplication(const std::string& bundle, const CheckedTree* earlier = nullptr);

// The same check with the signing team of the payload manifest (for staging).
CheckedTree verifyApplication(const std::string& bundle, std::string_view team,
                              const CheckedTree* earlier = nullptr);

// The first check again, of the objects `earlier` was checked from (the copy moved out of staging), for a
// caller that needs no tree back.
void verifyApplicationAgain(const std::string& bundle, const CheckedTree& earlier);

// The execution assessment (`spctl --assess --type execute` elsewhere): the signature chains to the trust
// anchors with certificates valid now, and the main executable exists, is a regular file and executable.
// Any refusal is the tool failure for `spctl`.
void assessExecution(const std::string& bundle, const CheckedTree* earlier = nullptr);

}  // namespace zolta
