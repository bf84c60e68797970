// bcrypt password checks for the stored hashes of local accounts and API keys.
#pragma once

#include <string_view>

#include "util/errors.h"

namespace halyard::util {

// Whether password matches the bcrypt hash ($2a$, $2b$, $2y$). An empty hash
// and a mismatch are false without error; a malformed hash, an unsupported
// version or cost are errors.
Result<bool> CompareHashAndPassword(std::string_view hash, std::string_view password);

}  // namespace halyard::util
