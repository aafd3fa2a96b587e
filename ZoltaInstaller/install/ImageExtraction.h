#pragma once

#include <string>

#include "platform/BundleTree.h"
#include "platform/CodeResources.h"
#include "platform/UniqueFd.h"

namespace zolta {

// Extracts the squashfs image `image` into the existing, empty folder `folder` and returns the record of
// what it wrote, with paths relative to `folder`: each file's SHA-256 computed from the very buffers that
// were written, execute bits, link texts, folders, and every object's stamp. A later signature check hands
// the record to the rescan, which proves by the stamps that the tree is still what was written instead of
// reading it again.
//
// Nothing is written outside `folder`: every object is made through the descriptor of the folder that holds
// it, with O_EXCL and O_NOFOLLOW, so nothing is ever written through a link or over an existing object.
// Before anything is written, the whole listing is checked: plain names only (no "/", "." or ".."), files,
// folders and links only (no devices, FIFOs or sockets), within `limits` (objects, path length, depth, link
// text), and files whose sizes together fit the free space of `folder`'s file system. Modes are those
// every install path gives (InstalledModes.h): 0755 for folders and executable files, 0644 for the others.
// Links are made as links and left to the signature check.
//
// Files are decompressed, written and hashed on several cores (see WorkerPool), several at a time.
// ImageRefused for a damaged or refused image, a platform error for what cannot be written; what was written
// stays for the caller to remove.
ScannedTree extractImage(const std::string& image, const std::string& folder,
                         const ResourceLimits& limits = defaultResourceLimits);
// The same for the image open at `image` (`path` names it in errors): the very file whose digest was proved
// through that descriptor, whatever its path names since.
ScannedTree extractImage(UniqueFd image, const std::string& path, const std::string& folder,
                         const ResourceLimits& limits = defaultResourceLimits);

}  // namespace zolta
