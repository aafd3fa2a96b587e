/*
 * Checks the text, domain and code that the error factories produce. Installer and download errors
 * share code 1, so the domain is what separates them, and a POSIX error has to name its path.
 */
#include <gtest/gtest.h>

#include "platform/Error.h"

namespace zolta {
namespace {

TEST(ErrorForms, DescriptionsAreTheMessagesAndDomainsTellThemApart) {
  Error installer = failure("更新目录无效。");
  Error download = downloadError("下载地址无效。");
  EXPECT_EQ(installer.domain(), "ZoltaInstaller");
  EXPECT_EQ(installer.code(), 1);
  EXPECT_EQ(installer.description(), "更新目录无效。");
  EXPECT_EQ(download.domain(), "ZoltaDownload");
  EXPECT_EQ(download.code(), 1);
  EXPECT_EQ(describe(std::make_exception_ptr(download)), "下载地址无效。");
  EXPECT_EQ(toolFailure("codesign").description(), "安装校验未通过（codesign）。原应用已保留，请重试。");
  EXPECT_NE(posixError(ENOENT, "/x").description().find("/x"), std::string::npos);
}

}  // namespace
}  // namespace zolta
