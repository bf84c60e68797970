/*
 * Makes the errors shown to users when content cannot run, with texts that name the runtime
 * concerned, and tells their kinds apart again. The New functions wrap a detail object in an
 * Error, FromExitStatus picks one of them from a process's exit status, and the Is functions look
 * at the type of the detail and not at its text.
 */
#include "cerrors/cerrors.h"

namespace halyard::cerrors {

namespace {

// The subject of the runtime texts. TensorFlow has a rebuild text of its own
// but its version changes use the general wording.
struct RuntimeTexts {
  const char* rebuildName;  // nullptr: the general rebuild text
  const char* versionSubject;
};

// A kind without a case of its own, Unspecified among them, gets the general texts. A kind added
// here needs its article in versionSubject, as in "An R", because the messages begin with it.
RuntimeTexts textsFor(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::R:
      return {"R", "An R"};
    case RuntimeKind::Python:
      return {"Python", "A Python"};
    case RuntimeKind::Scrivel:
      return {"Scrivel", "A Scrivel"};
    case RuntimeKind::TensorFlow:
      return {"TensorFlow", "A runtime"};
    default:
      return {nullptr, "A runtime"};
  }
}

}  // namespace

LinkingError::LinkTarget LoginAgainError::Link() const {
  return {"__login__", "Log in and return to this content", "url"};
}

std::string rebuildError::Message() const { return "The packages for this content are out-of-date."; }

std::string rebuildError::Title() const { return "Updating content..."; }

std::string rebuildError::Progress() const {
  // The name points to a string literal, so it stays valid after the RuntimeTexts it came from is
  // gone.
  if (const char* name = textsFor(kind_).rebuildName) {
    return std::string("Updating this content to run with the current version of ") + name +
           ". This may take a few minutes.";
  }
  return "Updating this content. This may take a few minutes.";
}

std::string inconsistentVersionError::Message() const {
  // For Python this reads "A Python installation reported an unexpected version."
  return std::string(textsFor(kind_).versionSubject) + " installation reported an unexpected version.";
}

std::string inconsistentVersionError::Description() const {
  return std::string(textsFor(kind_).versionSubject) +
         " installation has changed its reported version. This is likely the result of a system update. "
         "Orvane Halyard needs to be restarted. Please contact the server administrator.";
}

Error NewDescriptiveError(int code, std::string title, std::string description) {
  // The detail takes the code last, while this function takes it first.
  return errors::Make<descriptiveError>(std::move(title), std::move(description), code);
}

Error NewStartupError(std::string err) { return errors::Make<StartupError>(std::move(err)); }

Error NewLoginAgainError() {
  // The detail is held by shared_ptr to const, so copies of the login error can share it
  // unchanged.
  auto inner = std::make_shared<const descriptiveError>(
      "Please Log In Again",
      "For security purposes, you are required to log in again when running an application as the "
      "current user",
      403);
  return errors::Make<LoginAgainError>(std::move(inner));
}

Error NewRebuildError() { return NewRebuildError(RuntimeKind::Unspecified); }

Error NewRebuildError(RuntimeKind kind) { return errors::Make<rebuildError>(kind); }

Error NewInconsistentVersionError(RuntimeKind kind) { return errors::Make<inconsistentVersionError>(kind); }

// The statuses go in pairs, rebuild and then version change: 13 and 14 for R, 15 and 16 for
// Python. Any other status, 0 included, gives no error here, so the caller has to deal with it.
std::optional<Error> FromExitStatus(int status) {
  switch (status) {
    case 13:
      return NewRebuildError(RuntimeKind::R);
    case 14:
      return NewInconsistentVersionError(RuntimeKind::R);
    case 15:
      return NewRebuildError(RuntimeKind::Python);
    case 16:
      return NewInconsistentVersionError(RuntimeKind::Python);
    default:
      return std::nullopt;
  }
}

// A detail of another type, or a null one, makes the cast null and the answer false.
bool IsRebuildError(const Error& err) { return dynamic_cast<const rebuildError*>(err.Detail()) != nullptr; }

// The cast also accepts types derived from ProgressError, so this asks for a capability and not
// for one exact class.
bool IsProgressError(const Error& err) { return dynamic_cast<const ProgressError*>(err.Detail()) != nullptr; }

bool IsDescriptiveError(const Error& err) {
  return dynamic_cast<const DescriptiveError*>(err.Detail()) != nullptr;
}

}  // namespace halyard::cerrors
