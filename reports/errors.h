// Sentinel errors of the report package.
#pragma once

#include "util/errors.h"

namespace halyard::reports {

// A mail none of whose recipients has an address: "The email cannot be sent
// because it has no valid recipients." Callers log such a mail as skipped.
extern const Error NoEmailRecipients;

}  // namespace halyard::reports
