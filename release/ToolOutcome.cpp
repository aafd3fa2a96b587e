#include "release/ToolOutcome.h"

#include <cerrno>
#include <filesystem>
#include <new>

#include "payload/TreeIndexFile.h"
#include "platform/CodeResources.h"
#include "platform/Error.h"
#include "release/ReleaseCheck.h"

namespace zolta::release {
namespace {

// A file that is not there was named wrongly: the vendor's input, not the system, is to blame.
bool isMissing(int err) {
  return err == ENOENT || err == ENOTDIR;
}

ToolOutcome refused(const std::string& why) {
  return {refusedStatus, "refused: " + why};
}

ToolOutcome failed(const std::string& why) {
  return {systemErrorStatus, "error: " + why};
}

}  // namespace

ToolOutcome outcomeOf(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const Error& error) {
    if (error.domain() == posixErrorDomain)
      return isMissing(error.code()) ? refused(error.description()) : failed(error.description());
    // The installer's own refusals carry its user's text; what lies behind it is for the vendor.
    if (error.domain() == installerErrorDomain)
      return refused(error.description() + (error.cause().empty() ? "" : " (" + error.cause() + ")"));
    return failed(explain(thrown));
  } catch (const std::filesystem::filesystem_error& error) {
    return isMissing(error.code().value()) ? refused(error.what()) : failed(error.what());
  } catch (const std::bad_alloc&) {
    return failed("out of memory");
  } catch (const ReleaseRefused& refusal) {
    return refused(refusal.what());
  } catch (const SignatureRefused& refusal) {
    return refused(refusal.what());
  } catch (const TreeRefused& refusal) {
    return refused(refusal.what());
  } catch (const std::exception& error) {
    return failed(error.what());
  } catch (...) {
    return failed("unknown error");
  }
}

}  // namespace zolta::release
