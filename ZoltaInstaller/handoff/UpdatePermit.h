#pragma once

#include <optional>

#include "handoff/TargetIdentity.h"
#include "handoff/UpdateRequest.h"

namespace zolta {

// The permit handshake with the client. The client writes the token into `request.permit` (a 36-byte file,
// mode 0600, one link, in a folder of mode 0700, both owned by this user); the installer checks it, pins
// the exact file it saw, answers with "<permit>.ready" holding the same token, and finally deletes both.

// Checks the permit folder and file and returns the permit's identity. With `expected`, the permit must
// still be that very file ("更新许可已变化，请从客户端重新发起更新。" otherwise). Changes nothing on disk.
TargetIdentity checkUpdatePermit(const UpdateRequest& request, std::optional<TargetIdentity> expected);

// Publishes the ready file: complete or not at all, never over an existing file, and never left behind
// for a permit that failed its re-check. No temporary file survives any outcome.
void publishUpdateReady(const UpdateRequest& request, TargetIdentity expected);

// Checks the pinned permit once more, then deletes the permit and the ready file.
void consumeUpdatePermit(const UpdateRequest& request, TargetIdentity expected);

}  // namespace zolta
