#pragma once

#include <stdexcept>
#include <string>

#include "payload/Payload.h"

namespace zolta::release {

// A release that the installer would refuse; the text says where and by which rule.
class ReleaseRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The checks of a release with the installer's own code, built with the same settings as the installer that
// will fetch it. Each throws ReleaseRefused with the first rule that fails.

// The application as the installer checks what it staged: the signature for the client's identifier and the
// signing team, the execution assessment, and the component every install must carry.
void checkApplication(const std::string& bundle, const std::string& where);

// The manifest as the installer validates it for its download host.
void checkManifest(const Payload& payload);

// The incremental zip as the installer validates and unpacks it (into the empty folder `scratch`), and the
// application it unpacks to.
void checkZip(const std::string& archive, const std::string& scratch);

// The disk image as the installer attaches it (into the empty folder `scratch`), and the application in it.
void checkImage(const std::string& image, const std::string& scratch);

// The tree of updates by what changed, published in `files`: a key the installer uses (not one it would
// ignore), an index signed for the client's identifier by the team with a size for every content, and an
// object of that size for each.
void checkTree(const Payload& payload, const std::string& files);

}  // namespace zolta::release
