// Random provider keys for users and groups made inside the system (API,
// SCIM, group provisioning): "p" and 16 lower-case hex digits.
#pragma once

#include <cstdint>
#include <string>

#include "util/errors.h"

namespace halyard::auth::providers::providerkey {

// 8 bytes of the cryptographic source read as one big-endian number; the
// source's failure is returned.
[[nodiscard]] Result<std::string> GenerateRandomProviderKey();
// The key of one number, zero-padded.
std::string providerKeyOf(uint64_t n);

}  // namespace halyard::auth::providers::providerkey
