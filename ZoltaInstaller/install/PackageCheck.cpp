#include "install/PackageCheck.h"

#include <unistd.h>

#include "payload/Digest.h"
#include "platform/Error.h"
#include "platform/Files.h"

namespace zolta {

void checkPackageFile(const std::string& package, std::int64_t expectedBytes,
                      const std::string& expectedSha256) {
  FileAttributes attributes = attributesOfItem(package);
  // lstat reports a link as a link, so one reading answers both the type and the link question.
  if (attributes.type != FileType::regular || attributes.linkCount != 1)
    throw failure("更新安装包文件无效。");
  if (attributes.size == expectedBytes && digest(package) == expectedSha256) return;
  ::unlink(package.c_str());
  throw failure("安装包校验不一致，请重新下载。");
}

}  // namespace zolta
