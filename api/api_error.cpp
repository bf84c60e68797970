#include "api/api_error.h"

#include <mutex>
#include <optional>
#include <vector>

#include "api/value_json.h"
#include "util/fmt.h"
#include "util/io.h"
#include "util/password_hash.h"

namespace halyard::api {

namespace {

std::mutex hookMu;
RejectedRequestHook& hookSlot() {
  static RejectedRequestHook* hook = new RejectedRequestHook();
  return *hook;
}

void countRejection(const Context& ctx) {
  RejectedRequestHook hook;
  {
    std::lock_guard lock(hookMu);
    hook = hookSlot();
  }
  if (hook) hook(ctx, "auth", "api");
}

// Statuses whose replies carry no body.
bool bodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

}  // namespace

ErrorMessageEntry ErrorMessage(ApiErrorCode code) {
  if (const ErrorTableRow* row = FindErrorRow(code)) return {row->status, row->message};
  return {500, kUnknownErrorMessage};
}

namespace {

Result<std::string> encodeBody(ApiErrorCode code, std::string_view message, const Value& payload) {
  // One buffer: every refused API request is answered with this body.
  std::string out;
  out.reserve(48 + message.size());
  out += "{\"code\":";
  out += std::to_string(code);
  out += ",\"error\":";
  AppendQuotedJSON(out, message);
  out += ",\"payload\":";
  HY_TRY(AppendEncodedJSON(out, payload));
  out += '}';
  return out;
}

// The bodies of the table's rows as they stand, without a payload, in the
// table's order: most refusals answer with one of them.
const std::vector<std::string>& tableBodies() {
  static const std::vector<std::string>* bodies = [] {
    auto* out = new std::vector<std::string>();
    for (const ErrorTableRow& row : ErrorTable()) out->push_back(encodeBody(row.code, row.message, Value()).value());
    return out;
  }();
  return *bodies;
}

}  // namespace

Result<std::string> ApiError::MarshalJSON() const {
  if (const std::string* body = TableBody()) return *body;
  return encodeBody(Code, message_, Payload);
}

const std::string* ApiError::TableBody() const {
  if (!Payload.IsNil()) return nullptr;
  const ErrorTableRow* row = FindErrorRow(Code);
  if (row == nullptr || row->message != message_) return nullptr;
  return &tableBodies()[static_cast<size_t>(row - ErrorTable().data())];
}

const ApiError* AsApiError(const Error& err) { return dynamic_cast<const ApiError*>(err.Detail()); }

bool IsApiErrorCode(const Error& err, ApiErrorCode code) {
  const ApiError* e = AsApiError(err);
  return e != nullptr && e->Code == code;
}

Error NewApiUserError(ApiErrorCode code) {
  const ErrorTableRow* row = FindErrorRow(code);
  if (row == nullptr) return errors::Make<ApiError>(code, 500, std::string(kUnknownErrorMessage), true);
  // The error is immutable, so one per row and thread serves every refusal
  // (each took four allocations). Its copies share one identity: no caller
  // compares API errors by identity, only by code.
  thread_local std::vector<std::optional<Error>> made(ErrorTable().size());
  std::optional<Error>& e = made[static_cast<size_t>(row - ErrorTable().data())];
  if (!e) e = errors::Make<ApiError>(code, row->status, std::string(row->message), true);
  return *e;
}

Error NewApiUserErrorWithCustomMessage(ApiErrorCode code, std::string message) {
  return errors::Make<ApiError>(code, ErrorMessage(code).status, std::move(message), true);
}

Error NewApiUserErrorWithAppendedMessage(ApiErrorCode code, std::string_view message) {
  const ErrorMessageEntry e = ErrorMessage(code);
  return errors::Make<ApiError>(code, e.status, Sprintf("%s %s", e.message, message), true);
}

Error NewApiUserErrorWithCustomMessageAndPayload(ApiErrorCode code, std::string message,
                                                 Value payload) {
  return errors::Make<ApiError>(code, ErrorMessage(code).status, std::move(message), true,
                                std::move(payload));
}

Error NewPasswordTooLongError() {
  return NewApiUserErrorWithCustomMessage(
      25, Sprintf("The password must be at most %d bytes.", static_cast<int>(util::kMaxPasswordBytes)));
}

Error NewServerErrorFromString(std::string message) {
  return errors::Make<ApiError>(1, 500, std::move(message), false);
}

ErrorReply PrepareErrorReply(const Context& ctx, std::string_view method, std::string_view path,
                             const Error& err) {
  ErrorReply reply;
  const ApiError* api = AsApiError(err);
  // A request body the client framed wrongly or sent too slowly is the
  // client's fault, whichever endpoint was reading it.
  if (api == nullptr && errors::Is(err, io::ErrBadInput)) {
    return PrepareErrorReply(ctx, method, path, NewApiUserError(87));
  }
  if (api == nullptr) {
    reply.status = 500;
    reply.contentType = kTextPlain;
    reply.logLine = Sprintf("%s to %s caused a non-API error: %s", method, path, err.Message());
    return reply;
  }
  if (!api->IsUser) {
    reply.status = api->ResponseCode == 0 ? 500 : api->ResponseCode;
    reply.contentType = kTextPlain;
    reply.logLine = Sprintf("%s to %s caused a non-user error: %s", method, path, api->Message());
    return reply;
  }
  switch (api->Code) {
    case 22:
    case 30:
    case 50:
    case 98:
      countRejection(ctx);
      break;
    default:
      break;
  }
  reply.status = api->ResponseCode == 0 ? 400 : api->ResponseCode;
  reply.contentType = kJSONContentType;
  if (!bodyForbidden(reply.status)) {
    // A payload the encoder rejects still gets its status, with no body.
    reply.tableBody = api->TableBody();
    if (reply.tableBody == nullptr) {
      if (auto body = api->MarshalJSON()) reply.body = std::move(*body);
    }
  }
  return reply;
}

void SetRejectedRequestHook(RejectedRequestHook hook) {
  std::lock_guard lock(hookMu);
  hookSlot() = std::move(hook);
}

}  // namespace halyard::api
