#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolta {

// The validated options of an update hand-off. Paths are absolute, canonical in form (no empty, "." or ".."
// component, no trailing slash); a request made by `parse` satisfies every rule of the hand-off command line.
struct UpdateRequest {
  std::string target;  // the installed bundle to replace, ends in ".app"
  std::int32_t parentPID = 0;
  std::string permit;  // the permit file written by the client
  std::string token;   // lower-case canonical UUID
  std::optional<std::string> preparedPayload;

  // No request for an empty list, a request for a valid one; any other list throws an installer failure.
  static std::optional<UpdateRequest> parse(const std::vector<std::string>& arguments,
                                            std::int32_t ownPID = static_cast<std::int32_t>(::getpid()));

  static bool validAbsolutePath(std::string_view path);

  bool operator==(const UpdateRequest&) const = default;
};

}  // namespace zolta
