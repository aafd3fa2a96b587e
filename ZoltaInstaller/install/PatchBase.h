#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/BundleTree.h"
#include "platform/MappedFile.h"

namespace zolta {

// An installed file that a patch applies to, proved when the update was planned: by its stamp against the
// record of a check that hashed it (nothing is read or mapped until the patch is applied: an update
// patches thousands of files, and a mapping made and dropped for each costs every core a flush of its
// address translations), or by hashing it, mapped, then (the mapping is kept).
class PatchBase {
 public:
  PatchBase(std::string path, const ObjectStamp& stamp) : path_(std::move(path)), stamp_(stamp) {}
  explicit PatchBase(std::shared_ptr<const MappedFile> mapped) : mapped_(std::move(mapped)) {}

  // Runs `use` with the base's bytes: the kept mapping, or the file opened again once its stamp shows it is
  // still the file proved (a small one read into a buffer of the thread's own, a large one mapped). False,
  // with nothing run, when it no longer is or cannot be read: the patch is then not applied.
  bool with(const std::function<void(std::string_view bytes)>& use) const;

 private:
  std::string path_;
  ObjectStamp stamp_;
  std::shared_ptr<const MappedFile> mapped_;
};

}  // namespace zolta
