#include "BenchPipeline.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "BuildSettings.h"
#include "install/VerifyAndInstall.h"
#include "payload/Payload.h"

namespace zolta::bench {
namespace {

// Marks the moments the pipeline reports; the stretches between them are what the user waits for.
class Stopwatch {
 public:
  void mark(std::string name) { marks_.emplace_back(std::move(name), std::chrono::steady_clock::now()); }
  void print() const {
    for (std::size_t i = 1; i < marks_.size(); ++i) {
      std::chrono::duration<double> length = marks_[i].second - marks_[i - 1].second;
      std::printf("stretch %s %.6f\n", marks_[i].first.c_str(), length.count());
    }
  }

 private:
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> marks_;
};

}  // namespace

void verifyAndInstall(const PackageInstall& install) {
  Payload payload;
  payload.team = std::string(zoltaTeam);
  if (install.kind == PackageKind::incrementalArchive) {
    payload.incrementalArchive = IncrementalArchive{{}, install.sha256, install.bytes};
  } else {
    payload.bytes = install.bytes;
    payload.sha256 = install.sha256;
  }

  Stopwatch stopwatch;
  // Named by what ran up to each report: the lock before the first, then size, digest, staging (attach, or
  // validation and unpacking), signature and assessment, then the staged copy, its signature and the swap,
  // and last the release.
  const char* const stretches[] = {"lock",
                                   install.kind == PackageKind::incrementalArchive
                                       ? "digest+validation+unpack+signature+assessment"
                                       : "digest+attach+signature+assessment",
                                   "copy+signature+swap"};
  std::size_t reports = 0;
  InstallJob job;
  job.package = install.package;
  job.kind = install.kind;
  job.destination = install.destination;
  job.cache = install.cache;
  job.payload = &payload;
  job.clientRunning = [] { return false; };
  job.update = [&](const std::string&, double) {
    if (reports < std::size(stretches)) stopwatch.mark(stretches[reports++]);
  };
  job.installed = [](const CheckedTree&) {};
  // The installed copy's desktop entry goes beside the bench's cache, not into the data folder of whoever
  // runs it.
  ::setenv("XDG_DATA_HOME", (install.cache + "/data").c_str(), 1);
  stopwatch.mark("start");
  installPackage(job);
  stopwatch.mark("release");
  stopwatch.print();
}

}  // namespace zolta::bench
