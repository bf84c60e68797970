/*
 * Checks scopes by exact comparison and stops at the first mismatch; %w keeps ErrInvalidScope
 * recognisable to errors::Is.
 */
#include "auth/scopes/scopes.h"

#include "util/fmt.h"

namespace halyard::auth::scopes {

const Error ErrInvalidScope = errors::New("invalid scope");

Status ValidateAll(const std::vector<std::string>& scopes) {
  for (const std::string& s : scopes) {
    if (s != NameserviceRead) return Unexpected(Errorf("%w: %s", ErrInvalidScope, s));
  }
  return Ok();
}

}  // namespace halyard::auth::scopes
