/*
 * Builds the installer's errors and turns caught exceptions back into text. The builders differ in
 * domain, code and whether a cause is kept. Of the two readers, describe leaves the cause out,
 * while explain includes it, and rethrowAsToolFailure stores explain's text as the new error's
 * cause, so nested failures keep their whole chain.
 */
#include "platform/Error.h"

#include <cstring>

namespace zolta {

Error failure(std::string message) {
  return Error(std::string(installerErrorDomain), 1, std::move(message));
}

Error downloadError(std::string message, std::string cause) {
  return Error(std::string(downloadErrorDomain), 1, std::move(message), std::move(cause));
}

Error posixError(int err, std::string_view path) {
  std::string text = std::strerror(err);
  if (!path.empty()) {
    text += ": ";
    text += path;
  }
  return Error(std::string(posixErrorDomain), err, std::move(text));
}

Error toolFailure(std::string_view tool, std::string cause) {
  std::string message = "安装校验未通过（";
  message += tool;
  message += "）。原应用已保留，请重试。";
  return Error(std::string(installerErrorDomain), 1, std::move(message), std::move(cause));
}

void rethrowAsToolFailure(std::string_view tool) {
  throw toolFailure(tool, explain(std::current_exception()));
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知错误";
  }
}

std::string explain(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    std::string text = e.domain() + " " + std::to_string(e.code()) + ": " + e.description();
    if (!e.cause().empty()) text += "; cause: " + e.cause();
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace zolta
