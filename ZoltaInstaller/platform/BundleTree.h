#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/CodeResources.h"

struct stat;

namespace zolta {

// What the system keeps of an object, and changes whenever the object changes, with the exceptions below: its
// identity, size, type and mode, and its modification and status-change times. A write or truncation sets
// both times to the file system's clock, a change of mode the status-change time, which an unprivileged
// process cannot set back; an object replaced, or renamed over, is another object. So an object whose stamp
// is unchanged has not been changed in these ways since it was stamped, except:
// - within the tick of the file system's clock in which it was last changed: file systems stamp to their
//   own granularity (a second or two on ext4 with small inodes, FAT and some network file systems), and a
//   second change in that tick keeps the stamp (rescanBundleTree deals with that);
// - by stores through a shared writable mapping of the file, which the system stamps only at the first store
//   after its pages were last written back, and by a write already under way when the stamp was read (the
//   system stamps a write as it begins);
// - by root (setting the clock back, writing below the file system).
// The installer relies on stamps only for its own staging folders, which only the user's processes and root
// can write: they guard against accidents and other users, not against the user's own processes, which can
// ptrace the installer anyway.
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
  // The file system's own clock when the scan began, read as the stamp of a file made then beside the
  // bundle; nothing when no file could be made there. See rescanBundleTree.
  std::optional<ObjectStamp> started;
  // Set by the signature check alone: the entries equal the signed records among them (the bundle's and
  // every nested bundle's). Another check of the same tree, proved unchanged, then needs only what the
  // signatures say themselves (their chain, dates, team and identifier).
  bool matchesItsRecords = false;
};

// Every object below the folder `bundle` (which must be a real folder, not a link), read with lstat and
// never following a link: folders, regular files with their SHA-256 and execute bit, links with their text,
// and the stamp of each. Files are hashed on several cores (see WorkerPool); the result and the failure
// reported are the same as a single-threaded scan's. Refused with SignatureRefused at the first other file
// type (a FIFO, socket or device), and when the tree goes beyond `limits` (entries, path length, depth); a
// platform error when something cannot be read.
ScannedTree scanBundleTree(const std::string& bundle, const ResourceLimits& limits = defaultResourceLimits);

// The stamps of the same objects, without reading any file's contents; the same refusals.
TreeStamps stampBundleTree(const std::string& bundle, const ResourceLimits& limits = defaultResourceLimits);

// The same objects and stamps with files undigested (an empty sha256), without reading any file's contents;
// the same refusals. The release tool checks a bundle's shape with it before it signs anything.
ScannedTree listBundleTree(const std::string& bundle, const ResourceLimits& limits = defaultResourceLimits);
// The tree of `bundle` again, given `earlier`, a scan of the same objects (the same folder, or that folder
// moved since) by this process. Any difference of stamps (an object written, replaced, added or removed)
// means a full scan. When every object keeps its stamp, a file is taken to hold the contents hashed then
// only when its modification and status-change times are both older than those of the file made when that
// scan began, on the same file system: a change after that file was made would have been stamped with its
// tick or a later one, so the stamp would differ. Every other file is read again (all of them when
// `earlier` has no such file). The exceptions of ObjectStamp remain.
ScannedTree rescanBundleTree(const std::string& bundle, const ScannedTree& earlier,
                             const ResourceLimits& limits = defaultResourceLimits);

// Whether the tree of `bundle` holds exactly what `earlier` records, proved as the rescan above proves it:
// stamps, and the files stamped too close to that scan read again. Reads nothing else.
bool treeUnchangedSince(const std::string& bundle, const ScannedTree& earlier);

// The stamp with which `earlier` hashed the file at `path` as holding `sha256`, when that stamp proves it
// (older than the file made when that scan began); a file that still has it holds `sha256` unread.
std::optional<ObjectStamp> stampWhenHashed(const ScannedTree& earlier, const std::string& path,
                                           const std::string& sha256);

// Whether the object with `stamp` holds `sha256` because it is the file that `earlier` hashed as holding it
// at `path`, unchanged since, as the rescan above proves it without reading it: the same stamp, older than
// the file made when that scan began.
bool holdsWhatWasHashed(const ScannedTree& earlier, const std::string& path, const std::string& sha256,
                        const ObjectStamp& stamp);

// For a record of a tree that was not scanned but written (an extraction that hashed each file as it wrote
// it): the stamp of an object as the scan takes it, and the file system's clock in the folder `folder` (the
// one that holds the bundle), which the record takes as its `started` once every object is written, so that
// the rescan's rule holds for it; nothing when no file can be made there.
ObjectStamp objectStampOf(const struct stat& status);
// The stamp of the object open at `fd` (a file through the descriptor it was written through); a platform
// error naming `path` when it cannot be read.
ObjectStamp stampThrough(int fd, const std::string& path);
std::optional<ObjectStamp> treeClock(const std::string& folder);

// The part of `tree` below `folder` (a path of its entries), with paths relative to it.
ScannedTree subtree(const ScannedTree& tree, const std::string& folder);
ScannedTree subtree(ScannedTree&& tree, const std::string& folder);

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
