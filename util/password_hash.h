// bcrypt password checks for the stored hashes of local accounts and API keys.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/errors.h"

namespace halyard::util {

// The longest password bcrypt reads; every path that sets or checks a
// password refuses a longer one.
inline constexpr size_t kMaxPasswordBytes = 72;

// Whether password matches the bcrypt hash ($2a$, $2b$, $2y$). An empty hash
// and a mismatch are false without error; a malformed hash, an unsupported
// version or cost are errors.
Result<bool> CompareHashAndPassword(std::string_view hash, std::string_view password);

// A fresh "$2a$" bcrypt hash of password at cost (below 4 means 10; above
// 31 fails). bcrypt reads no more than 72 bytes, so longer passwords fail
// with "bcrypt: password length exceeds 72 bytes", as do passwords holding
// a NUL byte, which the hash cannot see past.
[[nodiscard]] Result<std::string> GenerateFromPassword(std::string_view password, int cost);

}  // namespace halyard::util
