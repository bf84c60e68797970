// The failures the REST API reports: ApiError (a code of the error table with
// its HTTP status and message, user or server caused, optional payload), the
// table itself and the reply an error turns into. Endpoints name failures by
// code only; make them with the New... constructors, never by hand-picked
// statuses.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::api {

using ApiErrorCode = int32_t;

// One row of the error table.
struct ErrorTableRow {
  ApiErrorCode code;
  int status;
  std::string_view message;
};

// Every row in ascending code order.
std::span<const ErrorTableRow> ErrorTable();
// The row of code, or nullptr when the table has none.
const ErrorTableRow* FindErrorRow(ApiErrorCode code);

// The answer for a code without a row: status 500 and this message.
inline constexpr std::string_view kUnknownErrorMessage = "An unknown error occurred.";

struct ErrorMessageEntry {
  int status;
  std::string_view message;
};
// The table's status and message of code, or 500 and kUnknownErrorMessage.
ErrorMessageEntry ErrorMessage(ApiErrorCode code);

// An API failure. The message is the error's text (Message()). Immutable once
// inside an Error: find it with AsApiError.
class ApiError final : public ErrorDetail {
 public:
  ApiError(ApiErrorCode code, int responseCode, std::string message, bool isUser,
           Value payload = {})
      : Code(code),
        ResponseCode(responseCode),
        IsUser(isUser),
        Payload(std::move(payload)),
        message_(std::move(message)) {}

  std::string Message() const override { return message_; }

  // The body of a user error: {"code":N,"error":"...","payload":...} in that
  // order, compact, with <, > and & escaped. Fails when the payload cannot be
  // encoded (a NaN, say).
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // The same body when it is an error table row's, which stays for the
  // process's life; null otherwise.
  const std::string* TableBody() const;

  ApiErrorCode Code;
  // The reply's status; 0 means 400 for a user error and 500 otherwise.
  int ResponseCode;
  // The requester caused it and is told; otherwise it is logged and hidden.
  bool IsUser;
  Value Payload;

 private:
  std::string message_;
};

// The ApiError that err itself is, or nullptr. An error that merely wraps an
// ApiError is not one: replies and task codes look at the error itself.
const ApiError* AsApiError(const Error& err);
// Whether err itself is an ApiError of code.
bool IsApiErrorCode(const Error& err, ApiErrorCode code);

// A user error with the table's status and message.
Error NewApiUserError(ApiErrorCode code);
// A user error with the table's status (500 without a row) and message.
Error NewApiUserErrorWithCustomMessage(ApiErrorCode code, std::string message);
// The table's message, a space and message.
Error NewApiUserErrorWithAppendedMessage(ApiErrorCode code, std::string_view message);
Error NewApiUserErrorWithCustomMessageAndPayload(ApiErrorCode code, std::string message,
                                                 Value payload);
// The user error 25 naming the longest password (util::kMaxPasswordBytes),
// for a longer one wherever a password is set or checked.
Error NewPasswordTooLongError();
// A server fault (code 1, status 500) whose message is only logged.
Error NewServerErrorFromString(std::string message);

// The content type of every JSON reply of the API, results and errors alike.
inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// What the HTTP layer sends for an error, ready to write: status, content
// type, body, and the line to log at error level (empty for user errors).
struct ErrorReply {
  int status = 500;
  // One of the constant content types above; empty for none.
  std::string_view contentType;
  // An encoded body, when no table row's text is the body.
  std::string body;
  // The table row's text that is the body, read in place; or null.
  const std::string* tableBody = nullptr;
  std::string logLine;

  std::string_view Body() const { return tableBody != nullptr ? std::string_view(*tableBody) : std::string_view(body); }
};

// Turns any error into its reply for a request with the given method and URL
// path, and counts authentication rejections (user errors 22, 30, 50, 98)
// through the rejected-request hook. Never fails: an error that is not an
// ApiError, or a user error whose payload cannot be encoded, still gets a
// reply.
ErrorReply PrepareErrorReply(const Context& ctx, std::string_view method, std::string_view path,
                             const Error& err);

// Counts one rejected request (reason "auth", type "api" for the API). The
// telemetry layer installs it at start-up; without one nothing is counted.
using RejectedRequestHook =
    std::function<void(const Context& ctx, std::string_view reason, std::string_view type)>;
void SetRejectedRequestHook(RejectedRequestHook hook);

}  // namespace halyard::api
