#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/CodeResources.h"

struct stat;

namespace zolta {

// What the system keeps of an object that its contents cannot change without changing too: its identity,
// size, type and mode, and its modification and status-change times. The status-change time cannot be set
// back by an unprivileged process, so an object whose stamp is unchanged has not been written, replaced,
// renamed over or changed in mode since it was stamped.
struct ObjectStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  std::uint32_t mode = 0;

  bool operator==(const ObjectStamp&) const = default;
};

// Stamps by path, like the entries; the bundle folder itself has none.
using TreeStamps = std::map<std::string, ObjectStamp>;

struct ScannedTree {
  ResourceMap entries;
  TreeStamps stamps;
  // The file system's clock when the scan began. An object changed at or after it may have changed again
  // within the same clock tick without its stamp showing it, so its stamp proves nothing.
  std::int64_t startedNs = 0;
};

// Every object below the folder `bundle` (which must be a real folder, not a link), read with lstat and
// never following a link: folders, regular files with their SHA-256 and execute bit, links with their text,
// and the stamp of each. Files are hashed on every core; the result and the failure reported are the same
// as a single-threaded scan's. Refused with SignatureRefused at the first other file type (a FIFO, socket or
// device), and when the tree goes beyond `limits` (entries, path length, depth); a platform error when
// something cannot be read.
ScannedTree scanBundleTree(const std::string& bundle, const ResourceLimits& limits = defaultResourceLimits);

// The stamps of the same objects, without reading any file's contents; the same refusals.
TreeStamps stampBundleTree(const std::string& bundle, const ResourceLimits& limits = defaultResourceLimits);

// The tree of `bundle` again, given `earlier`, a scan of the same objects (the same folder, or that folder
// moved since) by this process. When every object keeps its stamp, the contents are the ones hashed then
// and only files changed too close to that scan to prove anything are read again; any other difference (an
// object written, replaced, added or removed) means a full scan.
ScannedTree rescanBundleTree(const std::string& bundle, const ScannedTree& earlier,
                             const ResourceLimits& limits = defaultResourceLimits);

// For a record of a tree that was not scanned but written (an extraction that hashed each file as it wrote
// it): the stamp of an object as the scan takes it, and the file system clock of the folder `folder`, which
// the record takes as its `startedNs` once every object is written, so that the rescan's rule holds for it.
ObjectStamp objectStampOf(const struct stat& status);
std::int64_t treeClockNs(const std::string& folder);

// The part of `tree` below `folder` (a path of its entries), with paths relative to it.
ScannedTree subtree(const ScannedTree& tree, const std::string& folder);

// Refused with SignatureRefused unless every link of `entries` resolves, step by step as the system would
// follow it (links within links included), to an object of `entries` without ever leaving the bundle: no
// absolute target, no ".." above the bundle folder, no missing object, no loop.
void requireLinksInside(const ResourceMap& entries);

// The entries below `folder` (a path of `entries`), with paths relative to it.
ResourceMap subtree(const ResourceMap& entries, const std::string& folder);

// Reads the regular file at `relative` below the folder `bundle`, following no link on the way, and refuses
// it with SignatureRefused when it is larger than `limit` bytes or not a regular file.
std::string readBundleFile(const std::string& bundle, std::string_view relative, std::size_t limit);

}  // namespace zolta
