/*
 * Builds launcher failures that keep their cause in the chain, and swaps them for one fixed text
 * before users see them.
 */
#include "launcher/errors.h"

namespace halyard::launcher {

std::string Error::Message() const { return "Launcher error: " + message_ + ": " + cause_.Message(); }

halyard::Error NewError(std::string message, halyard::Error cause) {
  auto detail = std::make_shared<const Error>(std::move(message), cause);
  // Lists the cause as wrapped, so searches continue below this record.
  return halyard::Error(detail, {cause});
}

const halyard::Error ClientError = errors::New("A launcher failure occurred. Please contact your administrator.");

halyard::Error UserFacingError(const halyard::Error& err) {
  return errors::As<Error>(err) != nullptr ? ClientError : err;
}

}  // namespace halyard::launcher
