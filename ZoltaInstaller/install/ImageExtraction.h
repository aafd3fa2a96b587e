#pragma once

#include <string>

#include "platform/BundleTree.h"
#include "platform/CodeResources.h"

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
// text), and files whose sizes together fit the free space of `folder`'s file system. Modes are the
// permission bits only: set-id and sticky bits are dropped, as the archive's unpacking drops them, since the
// signature records none of them. Links are made as links and left to the signature check.
//
// Files are decompressed, written and hashed on several cores (see WorkerPool), several at a time.
// ImageRefused for a damaged or refused image, a platform error for what cannot be written; what was written
// stays for the caller to remove.
ScannedTree extractImage(const std::string& image, const std::string& folder,
                         const ResourceLimits& limits = defaultResourceLimits);

}  // namespace zolta
