// Random texts, numbers and bytes. RandomString and RandInt use a fast
// general-purpose generator and must never make secrets: use
// CryptoRandomBytes for keys, tokens and salts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::util {

// n letters and digits; the first is always a letter. Empty for n <= 0.
std::string RandomString(int n);

// A uniformly drawn integer in [lower, upper); lower when the range is empty.
int64_t RandInt(int64_t lower, int64_t upper);

// size bytes from the system's cryptographic source; its failure is returned
// with no bytes.
[[nodiscard]] Result<std::string> CryptoRandomBytes(size_t size);

// n characters drawn uniformly and independently from alphabet with the
// cryptographic source, for secrets; the first from firstAlphabet instead
// when that is not empty. Alphabets hold one-byte characters, at most 256
// and none twice (a repeated one is simply twice as likely). Fails when an
// alphabet in use is empty or longer than 256, or when the source fails.
[[nodiscard]] Result<std::string> CryptoRandomString(size_t n, std::string_view alphabet,
                                                     std::string_view firstAlphabet = {});

}  // namespace halyard::util
