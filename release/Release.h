#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zolta::release {

struct ReleaseOptions {
  std::string application;  // the built client, a folder named ZoltaNext.app
  std::string urlBase;      // where `files/` is served, e.g. https://HOST/downloads/files
  std::string out;          // receives payload.json and files/
  // The signing chain (leaf first) and the leaf's key, PEM files; without them the application must already
  // carry a valid signature.
  std::optional<std::string> identity;
  std::optional<std::string> key;
  // The time the release records wherever it records one (the signature, the image, the zip), seconds
  // since 1970: SOURCE_DATE_EPOCH. Without it the signature records the current time, the image 1970 and the
  // zip 1980, the first dates each can carry.
  std::optional<std::int64_t> sourceDateEpoch;
  bool tree = true;  // also the index, objects and patches of updates by what changed
  // Earlier releases' signed applications, the most recent first, that installed copies may update from:
  // patches are made from their files.
  std::vector<std::string> previous;
  bool checked = true;  // false only in test builds, for releases the installer must refuse
  // Told each step as it begins, and each published file with its size, for a vendor watching a long run.
  std::function<void(const std::string&)> progress;
};

// One file (or the object store, in all) the release wrote, relative to `out`.
struct PublishedFile {
  std::string path;
  std::int64_t bytes;
};

// Makes the release: checks every input that needs no compression (the URL base, the application's names,
// links and sizes, the signing identity, each earlier release), then signs the application in place when
// given a key, writes the disk image, the incremental zip, the tree's index and object store (unless left
// out) and the manifest describing them, and checks them all as the installer will. A refused input leaves
// the application as it was. Nothing appears under `out` unless every check passed; the manifest is put in
// place last. Throws ReleaseRefused (or the installer's own refusal) for a release the installer would
// refuse, other exceptions for what could not be read or written.
std::vector<PublishedFile> makeRelease(const ReleaseOptions& options);

}  // namespace zolta::release
