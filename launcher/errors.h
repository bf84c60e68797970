// The failure record of requests to the job launcher, and the one text
// shown to users in its place.
#pragma once

#include <string>

#include "util/errors.h"

namespace halyard::launcher {

// The typed detail of a failed launcher request: what was being done and the
// cause. Its text is "Launcher error: MESSAGE: CAUSE".
class Error : public ErrorDetail {
 public:
  Error(std::string message, halyard::Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override;
  // What was being done.
  const std::string& GetMessage() const { return message_; }
  const halyard::Error& Cause() const { return cause_; }

 private:
  std::string message_;
  halyard::Error cause_;
};

// An error carrying launcher::Error that wraps cause, so that errors::Is
// and errors::As find both the record and everything below it.
halyard::Error NewError(std::string message, halyard::Error cause);

// "A launcher failure occurred. Please contact your administrator."
extern const halyard::Error ClientError;

// ClientError when err's chain holds a launcher::Error anywhere, else err.
halyard::Error UserFacingError(const halyard::Error& err);

}  // namespace halyard::launcher
