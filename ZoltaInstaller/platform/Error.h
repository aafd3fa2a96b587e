#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace zolta {

// The one error form of the installer. Installer and download failures carry a fixed user-facing message;
// platform errors carry the system's own text. The window shows `description()` of any of them. A failure
// that stands for a deeper one (the tool failure for a refused signature) keeps that one's text as its
// `cause()`: for the support log only, never shown, and no part of what makes two errors equal.
class Error : public std::exception {
 public:
  Error(std::string domain, int code, std::string description, std::string cause = {})
      : domain_(std::move(domain)),
        code_(code),
        description_(std::move(description)),
        cause_(std::move(cause)) {}

  const std::string& domain() const noexcept { return domain_; }
  int code() const noexcept { return code_; }
  const std::string& description() const noexcept { return description_; }
  const std::string& cause() const noexcept { return cause_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const Error& other) const {
    return domain_ == other.domain_ && code_ == other.code_ && description_ == other.description_;
  }

 private:
  std::string domain_;
  int code_;
  std::string description_;
  std::string cause_;
};

inline constexpr std::string_view installerErrorDomain = "ZoltaInstaller";
inline constexpr std::string_view downloadErrorDomain = "ZoltaDownload";
inline constexpr std::string_view posixErrorDomain = "NSPOSIXErrorDomain";

// The installer failure: domain ZoltaInstaller, code 1, the message as its description.
Error failure(std::string message);

// The download failure: domain ZoltaDownload, code 1, the message as its description, `cause` for the log.
Error downloadError(std::string message, std::string cause = {});

// A platform error for errno value `err`: the system's text, naming the path it concerns when one is given.
Error posixError(int err, std::string_view path = {});

// The tool failure for tool T: "安装校验未通过（T）。原应用已保留，请重试。", with `cause` for the log.
Error toolFailure(std::string_view tool, std::string cause = {});

// Inside a catch block: throws the tool failure for `tool` whose cause is what was caught.
[[noreturn]] void rethrowAsToolFailure(std::string_view tool);

// The user-facing description of whatever was thrown.
std::string describe(std::exception_ptr error);

// Whatever was thrown as the support log records it: "<domain> <code>: <description>" for one of ours,
// followed by "; cause: <cause>" when it has one, the text of any other exception.
std::string explain(std::exception_ptr error);

}  // namespace zolta
