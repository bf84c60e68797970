// The compact serialisation shared by issuing and parsing.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::auth::jwt::internal {

// Unpadded URL-safe base64.
std::string Segment(std::string_view bytes);
[[nodiscard]] Result<std::string> DecodeSegment(std::string_view text);

// HMAC of data with the SHA-2 digest named by bits (256, 384 or 512).
[[nodiscard]] Result<std::string> HMAC(int bits, std::string_view key, std::string_view data);
// RSA PKCS#1 v1.5 over SHA-256.
[[nodiscard]] Result<std::string> SignRS256(EVP_PKEY* key, std::string_view data);

}  // namespace halyard::auth::jwt::internal
