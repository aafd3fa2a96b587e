#include "handoff/TargetIdentity.h"

#include "platform/Error.h"
#include "platform/Files.h"

namespace zolta {

namespace {

constexpr const char* cannotOverwrite = "当前应用目录无法覆盖更新，请检查目录权限后重试。";

}  // namespace

TargetIdentity identity(const std::string& bundle) {
  FileAttributes attributes = attributesOfItem(bundle);
  if (attributes.type != FileType::directory) throw failure("现有应用目录无效。");
  return TargetIdentity{attributes.device, attributes.inode};
}

TargetIdentity validateTargetPath(const std::string& bundle) {
  std::string parent = parentPath(bundle);
  std::optional<std::string> resolved = resolvedPath(bundle);
  if (!resolved) throw failure("现有应用目录不存在或无法访问。");
  // A path through a linked folder, or one not already canonical, could point elsewhere by the time we write.
  if (*resolved != bundle) throw failure(cannotOverwrite);
  if (isSymbolicLink(bundle)) throw failure(cannotOverwrite);
  if (!isWritable(parent)) throw failure(cannotOverwrite);
  return identity(bundle);
}

}  // namespace zolta
