// zolta-bench: one step of the installer per run, for ./scripts/bench to time against the usual tools.
//   zolta-bench download URL FILE BYTES           ResumableDownload into FILE (resumes from FILE's size)
//   zolta-bench digest FILE                       digest() of FILE
//   zolta-bench verify BUNDLE                     signature check and execution assessment of BUNDLE
//   zolta-bench validate-zip ARCHIVE              zip validation of the incremental archive
//   zolta-bench unpack-zip ARCHIVE FOLDER         unpacking of a validated archive into FOLDER
//   zolta-bench attach IMAGE FOLDER               the image's attach (extraction) into FOLDER
//   zolta-bench staged-copy APP COPY STAGING      the staged copy of APP at COPY
//   zolta-bench install IMAGE BYTES SHA256 DESTINATION CACHE
//                                                 the installer's verify-and-install of a disk image
//   zolta-bench install-zip ARCHIVE BYTES SHA256 DESTINATION CACHE
//                                                 the same of a prepared incremental archive
// Exits 0 on success, after a line "rusage self-maxrss-kib N children-maxrss-kib M" on standard error: the
// peak resident memory of this process alone and that of the largest tool it ran (cp; Linux
// counts in it this process's own peak at the moment the tool started), which a measurement from outside
// cannot tell apart. Prints the error's description and exits 1 otherwise.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "BenchPipeline.h"
#include "install/DiskImage.h"
#include "install/SignatureCheck.h"
#include "install/StagedCopy.h"
#include "install/ZipUnpack.h"
#include "install/ZipValidation.h"
#include "payload/Digest.h"
#include "payload/ResumableDownload.h"
#include "platform/Error.h"

namespace {

using Arguments = std::vector<std::string>;

struct Subcommand {
  std::size_t argumentCount;
  std::function<void(const Arguments&)> run;
};

// The arguments of the install subcommands: PACKAGE BYTES SHA256 DESTINATION CACHE.
void install(zolta::PackageKind kind, const Arguments& a) {
  zolta::bench::verifyAndInstall({kind, a[0], std::stoll(a[1]), a[2], a[3], a[4]});
}

long peakKib(int who) {
  rusage usage{};
  return ::getrusage(who, &usage) == 0 ? usage.ru_maxrss : -1;
}

const std::map<std::string, Subcommand>& subcommands() {
  static const std::map<std::string, Subcommand> table{
      {"download",
       {3,
        [](const Arguments& a) {
          zolta::ResumableDownload download(a[1], std::stoll(a[2]));
          if (!download.run(a[0], [](std::int64_t, bool) {})) throw zolta::failure("download stopped");
        }}},
      {"digest", {1, [](const Arguments& a) { std::printf("%s\n", zolta::digest(a[0]).c_str()); }}},
      {"verify",
       {1,
        [](const Arguments& a) {
          zolta::verifyApplication(a[0]);
          zolta::assessExecution(a[0]);
        }}},
      {"validate-zip", {1, [](const Arguments& a) { zolta::validateZipPayload(a[0]); }}},
      {"unpack-zip", {2, [](const Arguments& a) { zolta::unpackZipPayload(a[0], a[1]); }}},
      {"attach", {2, [](const Arguments& a) { zolta::attachDiskImage(a[0], a[1]); }}},
      {"staged-copy", {3, [](const Arguments& a) { zolta::makeStagedCopy(a[0], a[1], a[2]); }}},
      {"install", {5, [](const Arguments& a) { install(zolta::PackageKind::diskImage, a); }}},
      {"install-zip", {5, [](const Arguments& a) { install(zolta::PackageKind::incrementalArchive, a); }}},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !subcommands().count(argv[1])) {
    std::fprintf(stderr, "usage: zolta-bench SUBCOMMAND ARGUMENTS... (subcommands:");
    for (const auto& [name, subcommand] : subcommands()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, ")\n");
    return 2;
  }
  const Subcommand& subcommand = subcommands().at(argv[1]);
  Arguments arguments(argv + 2, argv + argc);
  if (arguments.size() != subcommand.argumentCount) {
    std::fprintf(stderr, "zolta-bench %s: expected %zu arguments\n", argv[1], subcommand.argumentCount);
    return 2;
  }
  try {
    subcommand.run(arguments);
  } catch (...) {
    std::fprintf(stderr, "zolta-bench %s: %s\n", argv[1], zolta::describe(std::current_exception()).c_str());
    return 1;
  }
  std::fprintf(stderr, "rusage self-maxrss-kib %ld children-maxrss-kib %ld\n", peakKib(RUSAGE_SELF),
               peakKib(RUSAGE_CHILDREN));
  return 0;
}
