/*
 * Defines the shared errors at namespace scope, so each is one object across the program.
 */
#include "versioning/errors.h"

namespace halyard::versioning {

const Error ErrInvalidVersion = errors::New("invalid version");
const Error ErrInvalidVersionSpecifier = errors::New("invalid package specifier");
const Error NoInstallationsError = errors::New("No available installations");

}  // namespace halyard::versioning
