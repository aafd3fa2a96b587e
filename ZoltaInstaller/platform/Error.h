#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace zolta {

// The one error form of the installer. Installer and download failures carry a fixed user-facing message;
// platform errors carry the system's own text. The window shows `description()` of any of them.
class Error : public std::exception {
 public:
  Error(std::string domain, int code, std::string description)
      : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

  const std::string& domain() const noexcept { return domain_; }
  int code() const noexcept { return code_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const Error& other) const {
    return domain_ == other.domain_ && code_ == other.code_ && description_ == other.description_;
  }

 private:
  std::string domain_;
  int code_;
  std::string description_;
};

inline constexpr std::string_view installerErrorDomain = "ZoltaInstaller";
inline constexpr std::string_view downloadErrorDomain = "ZoltaDownload";
inline constexpr std::string_view posixErrorDomain = "NSPOSIXErrorDomain";

// The installer failure: domain ZoltaInstaller, code 1, the message as its description.
Error failure(std::string message);

// The download failure: domain ZoltaDownload, code 1, the message as its description.
Error downloadError(std::string message);

// A platform error for errno value `err`: the system's text, naming the path it concerns when one is given.
Error posixError(int err, std::string_view path = {});

// The tool failure for tool T: "安装校验未通过（T）。原应用已保留，请重试。".
Error toolFailure(std::string_view tool);

// The user-facing description of whatever was thrown.
std::string describe(std::exception_ptr error);

}  // namespace zolta
