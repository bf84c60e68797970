// Random texts, numbers and bytes. RandomString and RandInt use a fast
// general-purpose generator and must never make secrets: use
// CryptoRandomBytes for keys, tokens and salts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/errors.h"

namespace halyard::util {

// n letters and digits; the first is always a letter. Empty for n <= 0.
std::string RandomString(int n);

// A uniformly drawn integer in [lower, upper); lower when the range is empty.
int64_t RandInt(int64_t lower, int64_t upper);

// size bytes from the system's cryptographic source; its failure is returned
// with no bytes.
[[nodiscard]] Result<std::string> CryptoRandomBytes(size_t size);

}  // namespace halyard::util
