/*
 * Reduces the installer's environment to the few variables an isolated client may receive. The
 * smoke switch decides first: unless it is "1", the result is empty and nothing else is examined.
 * Once it is "1", any later problem throws, so a broken set-up stops the update instead of quietly
 * dropping the isolation. Path texts are checked before the folders on disk, and the optional port
 * comes last.
 */
#include "Installer/IsolatedEnvironment.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "handoff/UpdateRequest.h"
#include "platform/Error.h"
#include "platform/Files.h"

namespace zolta {

namespace {

using VariableMap = std::map<std::string, std::string>;

constexpr const char* smokeKey = "ZOLTA_REBUILD_SMOKE";
constexpr const char* sessionOnlyKey = "ZOLTA_REBUILD_SESSION_ONLY";
constexpr const char* rootKey = "ZOLTA_REBUILD_TEST_PROFILE_ROOT";
constexpr const char* dataKey = "ZOLTA_REBUILD_DATA";
constexpr const char* debugPortKey = "ZOLTA_REBUILD_DEBUG_PORT";

constexpr const char* setupInvalid = "隔离验收目录无效，更新已停止。";
constexpr const char* permissionsInvalid = "隔离验收目录权限无效。";

// The pointer refers into the caller's map and is valid only while that map lives unchanged; null
// means the variable is absent.
const std::string* valueOf(const VariableMap& environment, const char* key) {
  auto found = environment.find(key);
  return found == environment.end() ? nullptr : &found->second;
}

bool isOne(const std::string* value) {
  return value != nullptr && *value == "1";
}

const std::string& requiredAbsolutePath(const VariableMap& environment, const char* key) {
  const std::string* value = valueOf(environment, key);
  if (value == nullptr || !UpdateRequest::validAbsolutePath(*value)) throw failure(setupInvalid);
  return *value;
}

// The client keeps its private profile here, so the folder must be exactly what it says, a directory, ours,
// and closed to everybody else.
void checkPrivateFolder(const std::string& path) {
  std::optional<std::string> resolved = resolvedPath(path);
  if (!resolved) throw failure("隔离验收目录不存在。");
  FileAttributes attributes = attributesOfItem(path);
  // A resolved path that differs from the given one means that the text is not the folder's real
  // location, for example because of a link. The mode must match exactly: 0750 fails, and so does
  // 0500.
  if (*resolved != path || attributes.type != FileType::directory || attributes.owner != ::geteuid() ||
      attributes.permissions != 0700) {
    throw failure(permissionsInvalid);
  }
}

// Accepts exactly the decimal numbers 1024 to 65535 written without sign or leading zeros.
bool validDebugPort(std::string_view text) {
  if (text.empty()) return false;
  bool negative = text.front() == '-';
  std::string_view digits = (negative || text.front() == '+') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::int64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Digits too many for 64 bits are reported as an error here, so an overflowing number cannot
  // wrap into the valid range.
  if (error != std::errc() || end != digits.data() + digits.size()) return false;
  std::int64_t number = negative ? -magnitude : magnitude;
  if (number < 1024 || number > 65535) return false;
  // Printing the number back catches other spellings: "08080" and "+8080" both parse to 8080 but
  // differ from the text "8080". "-8080" has already failed the range test.
  return std::to_string(number) == text;
}

}  // namespace

std::optional<std::map<std::string, std::string>> isolatedUpdateEnvironment(
    const std::map<std::string, std::string>& environment) {
  if (environment.empty()) return std::nullopt;
  if (!isOne(valueOf(environment, smokeKey))) return std::nullopt;
  if (!isOne(valueOf(environment, sessionOnlyKey))) throw failure(setupInvalid);

  const std::string& root = requiredAbsolutePath(environment, rootKey);
  const std::string& data = requiredAbsolutePath(environment, dataKey);
  // The added slash demands a real descendant: with root /a/b, /a/b/c passes, while /a/bc and /a/b
  // itself are refused.
  if (!data.starts_with(root + "/")) throw failure(setupInvalid);

  checkPrivateFolder(root);
  checkPrivateFolder(data);

  // Built from scratch rather than copied and trimmed, so an unrelated variable cannot slip
  // through to the client.
  VariableMap result{{smokeKey, "1"}, {sessionOnlyKey, "1"}, {rootKey, root}, {dataKey, data}};
  const std::string* port = valueOf(environment, debugPortKey);
  if (port == nullptr) return result;
  if (!validDebugPort(*port)) throw failure("隔离验收端口无效。");
  result.emplace(debugPortKey, *port);
  return result;
}

}  // namespace zolta
