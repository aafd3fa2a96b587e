#include "BenchPipeline.h"

#include <chrono>
#include <cstdio>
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

void verifyAndInstallImage(const ImageInstall& install) {
  Payload payload;
  payload.bytes = install.bytes;
  payload.sha256 = install.sha256;
  payload.team = std::string(zoltaTeam);

  Stopwatch stopwatch;
  // Named by what ran up to each report: the lock before the first, then size, digest, attach, signature
  // and assessment, then the staged copy, its signature and the swap, and last the release.
  const char* const stretches[] = {"lock", "digest+attach+signature+assessment", "copy+signature+swap"};
  std::size_t reports = 0;
  InstallJob job;
  job.package = install.image;
  job.kind = PackageKind::diskImage;
  job.destination = install.destination;
  job.cache = install.cache;
  job.payload = &payload;
  job.clientRunning = [] { return false; };
  job.update = [&](const std::string&, double) {
    if (reports < std::size(stretches)) stopwatch.mark(stretches[reports++]);
  };
  job.installed = [] {};
  stopwatch.mark("start");
  installPackage(job);
  stopwatch.mark("release");
  stopwatch.print();
}

}  // namespace zolta::bench
