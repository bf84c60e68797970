/*
 * Builds API status errors and classifies them by code or reason; errors of other kinds match
 * neither test.
 */
#include "kubernetes/errors.h"

namespace halyard::kubernetes {

Error NewAPIError(int code, std::string reason, std::string message) {
  return errors::Make<APIStatus>(code, std::move(reason), std::move(message));
}

bool IsNotFound(const Error& err) {
  const auto* s = errors::As<APIStatus>(err);
  return s != nullptr && (s->Code() == 404 || s->Reason() == "NotFound");
}

bool IsGone(const Error& err) {
  // Either sign is enough: code 410 with an unrelated reason matches.
  const auto* s = errors::As<APIStatus>(err);
  return s != nullptr && (s->Code() == 410 || s->Reason() == "Expired" || s->Reason() == "Gone");
}

}  // namespace halyard::kubernetes
