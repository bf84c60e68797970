// The refusals a service's authorisation returns; the front handler turns
// them into the unauthorised page instead of an error page.
#pragma once

#include "util/errors.h"

namespace halyard::services {

// "Locked content": 403 for every caller.
extern const Error ErrLockedContent;
// "Permission denied": 401 for anonymous callers, 404 for signed-in ones.
extern const Error ErrUnauthorizedAccess;

}  // namespace halyard::services
