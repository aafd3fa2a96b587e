/*
 * Turns the hand-off command line into an UpdateRequest or refuses it with a failure. The
 * arguments are first paired into options and values, then the four required values are checked,
 * and only then is the request built and the optional payload added. Paths are judged by their
 * text, so a parsed request does not say that they exist.
 */
#include "handoff/UpdateRequest.h"

#include <array>
#include <charconv>
#include <map>

#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Uuid.h"

namespace zolta {

namespace {

constexpr std::array<std::string_view, 5> optionNames = {"--update-target", "--wait-pid", "--update-permit",
                                                         "--update-token", "--prepared-payload"};

Error invalidArguments() {
  return failure("更新参数无效，请从客户端重新发起更新。");
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The number of Unicode scalar values in UTF-8 text (invalid bytes count one each).
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// A process id written exactly in canonical decimal: no sign, no leading zero, no spaces, fits 32 bits.
std::optional<std::int32_t> canonicalPid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Writing the number back catches spellings that from_chars accepts: "007" parses to 7, whose
  // text "7" differs, so it is refused.
  if (std::to_string(value) != text) return std::nullopt;
  return value;
}

bool isLowerCanonicalUuid(std::string_view text) {
  if (!isUuidText(text)) return false;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') return false;
  }
  return true;
}

std::string_view extensionOf(std::string_view name) {
  auto dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

}  // namespace

bool UpdateRequest::validAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() > 4096) return false;
  // The length 3 is needed: the literal starts with a NUL, so without it the set of refused
  // characters would be empty.
  if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return false;
  std::string_view rest = path.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    // An empty piece comes from a doubled slash, a trailing one or the bare root: "/a//b" gives
    // "a" and then "", and "/a/" ends with "".
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

std::optional<UpdateRequest> UpdateRequest::parse(const std::vector<std::string>& arguments,
                                                  std::int32_t ownPID) {
  if (arguments.empty()) return std::nullopt;
  // Four options with their values make 8 arguments, and the optional payload makes 10. As unknown
  // and repeated options are refused below, the loop can read arguments[i + 1] and 10 arguments
  // must name all five options.
  if (arguments.size() != 8 && arguments.size() != 10) throw invalidArguments();

  // The views point into `arguments`; what the request keeps is copied into strings of its own.
  std::map<std::string_view, std::string_view> values;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    std::string_view option = arguments[i];
    bool known = false;
    for (auto name : optionNames) known = known || option == name;
    if (!known || values.contains(option)) throw invalidArguments();
    values[option] = arguments[i + 1];
  }

  auto target = values.find("--update-target");
  if (target == values.end() || !validAbsolutePath(target->second) || !endsWith(target->second, ".app")) {
    throw invalidArguments();
  }
  auto permit = values.find("--update-permit");
  if (permit == values.end() || !validAbsolutePath(permit->second)) throw invalidArguments();
  auto token = values.find("--update-token");
  if (token == values.end() || !isLowerCanonicalUuid(token->second)) throw invalidArguments();
  auto pidText = values.find("--wait-pid");
  if (pidText == values.end()) throw invalidArguments();
  auto pid = canonicalPid(pidText->second);
  if (!pid || *pid < 2 || *pid == ownPID) throw invalidArguments();

  // The target reads back as a directory path equal to its text, with something before ".app".
  std::string targetPath(target->second);
  // ".app" alone is 4 characters, so a target such as "/x/.app" stops here although it passed the
  // suffix check.
  if (characterCount(lastComponent(targetPath)) < 5) throw failure("更新目录无效。");

  UpdateRequest request{targetPath, *pid, std::string(permit->second), std::string(token->second),
                        std::nullopt};

  if (auto prepared = values.find("--prepared-payload"); prepared != values.end()) {
    std::string payloadPath(prepared->second);
    std::string name = lastComponent(payloadPath);
    auto extension = extensionOf(name);
    // The payload has to lie in the same folder as the permit. The extension is compared exactly:
    // "a.tar.zip" gives "zip" and passes, "a.ZIP" does not.
    if (!validAbsolutePath(payloadPath) || parentPath(payloadPath) != parentPath(request.permit) ||
        (extension != "zip" && extension != "dmg")) {
      throw failure("更新安装包路径无效，请从客户端重新发起更新。");
    }
    request.preparedPayload = payloadPath;
  }
  return request;
}

}  // namespace zolta
