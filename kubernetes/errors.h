// Failures of requests to the cluster's API server. They are returned
// unwrapped, so that callers can ask IsNotFound of what a call gave them.
#pragma once

#include <string>

#include "util/errors.h"

namespace halyard::kubernetes {

// The Status object of a refused request: its text is the server's message.
class APIStatus : public ErrorDetail {
 public:
  APIStatus(int code, std::string reason, std::string message)
      : code_(code), reason_(std::move(reason)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int Code() const { return code_; }
  // "NotFound", "Forbidden", "Expired", ...; empty when the server gave none.
  const std::string& Reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
  std::string message_;
};

// An error carrying an APIStatus.
Error NewAPIError(int code, std::string reason, std::string message);

// Whether err, or a cause of it, is the server's "not found" (404).
bool IsNotFound(const Error& err);
// Whether err is the server's "410 Gone": the resource version asked for is
// no longer held, so a watch must list afresh.
bool IsGone(const Error& err);

}  // namespace halyard::kubernetes
