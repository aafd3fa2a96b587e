/*
 * Carries out an update in two forms that differ in how the package is obtained and meet in
 * install(), which fills in the job fields they share and runs the pipeline. Each form loads the
 * manifest and fetches what it needs into the cache. A fetch that reports a stop becomes an
 * exception, so the pipeline starts only once the package is whole.
 */
#include "BenchUpdate.h"

#include "install/Replacement.h"
#include "install/TreeUpdate.h"
#include "install/VerifyAndInstall.h"
#include "payload/Payload.h"
#include "payload/ResumableDownload.h"
#include "platform/Error.h"
#include "platform/Files.h"

namespace zolta::bench {
namespace {

void install(const Payload& payload, InstallJob job, const std::string& destination,
             const std::string& cache) {
  job.destination = destination;
  job.cache = cache;
  // The job holds only a pointer, so the payload must outlive installPackage; both callers keep it
  // in a local.
  job.payload = &payload;
  job.clientRunning = [] { return false; };
  job.update = [](const std::string&, double) {};
  job.installed = [] {};
  installPackage(job);
}

}  // namespace

void updateByTree(const std::string& manifest, const std::string& destination, const std::string& cache) {
  Payload payload = loadPayload(manifest);
  if (!payload.treeUsable()) throw failure("the manifest names no usable tree");
  TreeUpdate update(payload, destination, cache);
  InstallJob job;
  job.kind = PackageKind::assembledTree;
  job.assembled = update.run([](std::int64_t, std::int64_t) {});
  if (!job.assembled) throw failure("update stopped");
  install(payload, std::move(job), destination, cache);
  // Reached only when the install succeeded: a throw above leaves the fetched objects in the
  // cache.
  removeTreeQuietly(TreeUpdate::objectsFolder(cache));
}

void updateByImage(const std::string& manifest, const std::string& destination, const std::string& cache) {
  Payload payload = loadPayload(manifest);
  std::string image = joinPath(cache, payload.sha256 + ".dmg");
  createDirectories(cache);
  ResumableDownload download(image + ".part", payload.bytes);
  if (!download.run(payload.url, [](std::int64_t, bool) {})) throw failure("download stopped");
  // The final name appears only after a complete download, so a stopped one leaves just the
  // ".part" file.
  moveItem(image + ".part", image);
  InstallJob job;
  job.package = image;
  job.kind = PackageKind::diskImage;
  install(payload, std::move(job), destination, cache);
}

}  // namespace zolta::bench
