// The HMAC key of the tokens the bootstrap endpoint accepts, made from the
// configured secret text. Other token kinds live beside it in this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::auth::jwt {

// Raw key bytes, at least 32 of them.
using SymmetricKey = std::vector<std::uint8_t>;

extern const Error ErrNilKeyBytes;     // "cannot create symmetric key from nil byte slice"
extern const Error ErrSecretTooShort;  // "JWT secret key must be at least 32 bytes in length"

// Decodes standard, padded base64 text (line breaks are skipped) into a key.
// No text at all gives ErrNilKeyBytes; an empty text decodes to nothing and
// gives ErrSecretTooShort, as does any key under 32 bytes; undecodable text
// gives "Failed to decode key: illegal base64 data at input byte N".
[[nodiscard]] Result<SymmetricKey> NewSymmetricKeyFromBytes(const std::optional<std::string>& bytes);

// Standard padded base64 as the key reader decodes it; the error is the
// decoder's "illegal base64 data at input byte N".
[[nodiscard]] Result<std::vector<std::uint8_t>> DecodeStdBase64(std::string_view text);

}  // namespace halyard::auth::jwt
