// UpdateRequest::parse on arbitrary argument vectors. Input: NUL-separated pieces; the first is the
// installer's own process id in decimal (999 when it is not a number), the rest are the arguments.
#include <charconv>
#include <cstdint>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "handoff/UpdateRequest.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Uuid.h"

namespace {

using zolta::UpdateRequest;

std::int32_t ownPidFrom(const std::string& text) {
  std::int32_t pid = 999;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return error == std::errc() && end == text.data() + text.size() ? pid : 999;
}

std::vector<std::string> argumentsOf(const UpdateRequest& request) {
  std::vector<std::string> arguments = {
      "--update-target", request.target, "--wait-pid",     std::to_string(request.parentPID),
      "--update-permit", request.permit, "--update-token", request.token};
  if (request.preparedPayload) {
    arguments.insert(arguments.end(), {"--prepared-payload", *request.preparedPayload});
  }
  return arguments;
}

// What every accepted request promises to the code that acts on it.
void checkAccepted(const UpdateRequest& request, const std::vector<std::string>& arguments,
                   std::int32_t ownPID) {
  ZOLTA_FUZZ_CHECK(arguments.size() == 8 || arguments.size() == 10);
  ZOLTA_FUZZ_CHECK(UpdateRequest::validAbsolutePath(request.target) && request.target.ends_with(".app"));
  ZOLTA_FUZZ_CHECK(request.parentPID >= 2 && request.parentPID != ownPID);
  ZOLTA_FUZZ_CHECK(UpdateRequest::validAbsolutePath(request.permit));
  ZOLTA_FUZZ_CHECK(zolta::isUuidText(request.token) &&
                   request.token.find_first_of("ABCDEF") == std::string::npos);
  ZOLTA_FUZZ_CHECK(request.preparedPayload.has_value() == (arguments.size() == 10));
  if (request.preparedPayload) {
    ZOLTA_FUZZ_CHECK(UpdateRequest::validAbsolutePath(*request.preparedPayload));
    ZOLTA_FUZZ_CHECK(zolta::parentPath(*request.preparedPayload) == zolta::parentPath(request.permit));
  }
  // Written back as a command line, the request reads as itself.
  ZOLTA_FUZZ_CHECK(UpdateRequest::parse(argumentsOf(request), ownPID) == request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces = zolta::fuzz::splitOn(zolta::fuzz::asText(data, size), '\0');
  std::int32_t ownPID = pieces.empty() ? 999 : ownPidFrom(pieces.front());
  std::vector<std::string> arguments(pieces.empty() ? pieces.end() : pieces.begin() + 1, pieces.end());
  try {
    std::optional<UpdateRequest> request = UpdateRequest::parse(arguments, ownPID);
    if (!request) {
      ZOLTA_FUZZ_CHECK(arguments.empty());
      return 0;
    }
    checkAccepted(*request, arguments, ownPID);
  } catch (const zolta::Error& error) {
    ZOLTA_FUZZ_CHECK(error.domain() == zolta::installerErrorDomain);
  }
  return 0;
}
