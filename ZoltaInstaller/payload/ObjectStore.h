#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/TransferTimeouts.h"
#include "platform/UniqueFd.h"

namespace zolta {

class ObjectFetch;

// The installer's cache of fetched files, each under a name of its own: `<folder>/<sha256>` the bytes with
// that digest (proved when they got the name), `<sha256>.zst` a compressed object and `<base>-<target>` a
// patch (complete, proved only by unpacking them), `<name>.part` what a fetch received so far, so that a run
// that was paused, failed or killed goes on from there. One run at a time uses the store: `lock` takes it.
// The cache is untrusted once written: whoever reads a file proves it by a digest again (`read`, or the
// digest of what unpacking gives).
class ObjectStore {
 public:
  struct Object {
    std::string name;  // in the store
    std::int64_t bytes = 0;
    std::string url;
    // The digest of the bytes as fetched, proved before they get their name; empty for a compressed object or
    // a patch, which only unpacking can prove (by the digest of what it gives).
    std::string sha256;
    // The object is the `bytes` bytes from here of the file at `url` (a byte range); nothing: all of it.
    std::optional<std::int64_t> offset = std::nullopt;
  };
  // Bytes of the wanted objects in the store or its part files, and the total wanted.
  using Progress = std::function<void(std::int64_t bytes, std::int64_t total)>;

  explicit ObjectStore(std::string folder);
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // Creates the folder and takes the store's lock until `unlock` (or the end of this object); TreeRefused
  // when another run holds it, a platform error when the folder cannot be made.
  void lock();
  void unlock() noexcept { lock_.reset(); }

  // Removes the folder with every object in it, under the store's lock: when another run holds it, the
  // folder stays, since that run's fetch needs its objects. Errors are ignored.
  void removeUnlessInUse() noexcept;

  std::string path(const std::string& name) const;
  // Whether the object is in the store, complete (a regular file of its size, not a link): no need to fetch
  // it, but no proof of its contents.
  bool has(const std::string& name, std::int64_t bytes) const;
  // The object's bytes, read once and proved by its digest; nothing, and the object removed, when the
  // store's copy does not hold exactly them. A platform error when reading fails.
  std::optional<std::string> read(const std::string& sha256, std::int64_t bytes);
  // Removes an object that turned out not to hold its bytes.
  void discard(const std::string& name) noexcept;

  // Fetches every object of `wanted` that the store lacks, several at a time, and gives each its name once
  // complete and, when it has a digest, proved by it. False when paused; TreeRefused when a transfer failed
  // or an object's bytes do not have its digest (that part file is removed); a platform error when the disk
  // refuses.
  bool fetch(const std::vector<Object>& wanted, const Progress& progress, std::chrono::milliseconds tick,
             TransferTimeouts timeouts);

  // Stops a fetch in progress, and every later one, for good; any thread.
  void pause();
  bool isStopped() const;
  // The same when the fetches are no longer needed (the update failed and the image is fetched instead):
  // they end as if paused, but the store does not count as stopped.
  void abandon();

  const std::string& folder() const { return folder_; }

 private:
  // The lock file beside the folder, opened and locked; no descriptor when another run holds it.
  UniqueFd tryLock() const;

  std::string folder_;
  UniqueFd lock_;
  mutable std::mutex mutex_;
  ObjectFetch* fetch_ = nullptr;  // guarded by mutex_
  bool stopped_ = false;          // guarded by mutex_
  bool abandoned_ = false;        // guarded by mutex_
};

}  // namespace zolta
