// Sentinel errors of the versioning package, compared with errors::Is.
// They always arrive wrapped with the text that failed.
#pragma once

#include "util/errors.h"

namespace halyard::versioning {

// "invalid version": a package or runtime version text that does not parse.
extern const Error ErrInvalidVersion;
// "invalid package specifier": a specifier text outside the grammar, or whose
// version does not parse.
extern const Error ErrInvalidVersionSpecifier;
// "No available installations": a matcher was given an empty list.
extern const Error NoInstallationsError;

}  // namespace halyard::versioning
