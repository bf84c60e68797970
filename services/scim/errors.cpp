/*
 * Builds the SCIM error values and writes them as JSON text. Each error here is made through
 * NewError, which puts a ScimError into the general Error type that handlers return. The fixed
 * errors are built once at program start, and the two makers at the end fill a name into their
 * detail text.
 */
#include "services/scim/errors.h"

#include "util/fmt.h"
#include "util/json.h"

namespace halyard::services::scim {

ScimError::ScimError(int statusCode, std::string errType, std::string detail)
    : Schemas{"urn:ietf:params:scim:api:messages:2.0:Error"},
      Status(std::to_string(statusCode)),
      ErrType(std::move(errType)),
      Detail(std::move(detail)),
      StatusCode(statusCode) {}

std::string ScimError::Message() const { return ErrType.empty() ? Detail : ErrType + ": " + Detail; }

std::string ScimError::JSON() const {
  std::string out = "{\"schemas\":[";
  // The comma goes before each element but the first, so one schema gives a list without commas.
  for (size_t i = 0; i < Schemas.size(); i++) out += (i ? "," : "") + util::JSONQuote(Schemas[i]);
  out += "],\"status\":" + util::JSONQuote(Status);
  if (!ErrType.empty()) out += ",\"scimType\":" + util::JSONQuote(ErrType);
  if (!Detail.empty()) out += ",\"detail\":" + util::JSONQuote(Detail);
  return out + "}";
}

Error NewError(int statusCode, std::string errType, std::string detail) {
  return errors::Make<ScimError>(statusCode, std::move(errType), std::move(detail));
}

// These are set up during static initialization, whose order between source files is unspecified,
// so another file's static initializers must not read them.
const Error ErrMethodNotAllowed = NewError(405, "", "Method Not Allowed");
const Error ErrUnauthorized = NewError(401, "", "Unauthorized");
const Error ErrForbidden = NewError(403, "", "Forbidden");
const Error ErrNotFound = NewError(404, "", "Not Found");
const Error ErrNotImplemented = NewError(501, "", "Not Implemented");
const Error ErrUserNotFound = NewError(404, "", "User not found");
const Error ErrRequestBodyRequired = NewError(400, "invalidSyntax", "Request body is required");
const Error ErrInvalidBodySyntax = NewError(400, "invalidSyntax", "Invalid request structure");

Error newInvalidSchemaError(std::string_view missing) {
  return NewError(400, "invalidSyntax", Sprintf("Resource is missing schema %q", missing));
}

Error newAttributeRequiredError(std::string_view required) {
  return NewError(400, "invalidSyntax", Sprintf("Required attribute %q is missing or empty", required));
}

}  // namespace halyard::services::scim
