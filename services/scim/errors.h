// The SCIM error document, which is at the same time the error value the
// SCIM handlers return, and the service's fixed errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::services::scim {

// Written with the HTTP status StatusCode; Status is its decimal text.
class ScimError final : public ErrorDetail {
 public:
  ScimError(int statusCode, std::string errType, std::string detail);
  // Detail alone without a type, else "type: detail".
  std::string Message() const override;
  // The document: "schemas", "status", then "scimType" and "detail" when set.
  std::string JSON() const;

  std::vector<std::string> Schemas;
  std::string Status;
  std::string ErrType;
  std::string Detail;
  int StatusCode = 0;
};

Error NewError(int statusCode, std::string errType, std::string detail);

extern const Error ErrMethodNotAllowed;     // 405 "Method Not Allowed"
extern const Error ErrUnauthorized;         // 401 "Unauthorized"
extern const Error ErrForbidden;            // 403 "Forbidden"
extern const Error ErrNotFound;             // 404 "Not Found"
extern const Error ErrNotImplemented;       // 501 "Not Implemented"
extern const Error ErrUserNotFound;         // 404 "User not found"
extern const Error ErrRequestBodyRequired;  // 400 invalidSyntax "Request body is required"
extern const Error ErrInvalidBodySyntax;    // 400 invalidSyntax "Invalid request structure"

// 400 invalidSyntax "Resource is missing schema %q".
Error newInvalidSchemaError(std::string_view missing);
// 400 invalidSyntax "Required attribute %q is missing or empty".
Error newAttributeRequiredError(std::string_view required);

}  // namespace halyard::services::scim
