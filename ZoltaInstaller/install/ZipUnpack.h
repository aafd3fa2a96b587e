#pragma once

#include <string>

#include "platform/BundleTree.h"

namespace zolta {

// Unpacks a validated incremental archive into the existing folder `folder`: folders, files and links, with
// the modes every install path gives (InstalledModes.h: only a file's execute bit is taken from the archive).
// Everything is written through folder descriptors, no link is ever followed, no existing object is
// overwritten, so nothing can land outside `folder` whatever the archive holds. Files are streamed, never
// held whole in memory; no file may grow beyond the size its record declares, and the declared sizes together
// must fit the free space of `folder`'s file system. Metadata kept under "__MACOSX/" is not unpacked. Any
// failure is the tool failure for ditto; what was written so far stays for the caller to remove. Returns the
// record of what was unpacked (paths relative to `folder`), its files hashed from the bytes written, for the
// signature check to prove by the stamps instead of reading the tree again.
ScannedTree unpackZipPayload(const std::string& archive, const std::string& folder);

}  // namespace zolta
