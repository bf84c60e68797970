// NaCl secretbox values as text: the standard base64 of a 24-byte nonce
// followed by the box (16-byte authenticator and ciphertext). The server
// seals session payload values this way and the in-session helper opens them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::util {

inline constexpr size_t kSecretBoxKeySize = 32;

// Seals plain under key (32 bytes) with a fresh nonce from the system's
// cryptographic source, whose failure is returned.
[[nodiscard]] Result<std::string> SealSecretBox(std::string_view key, std::string_view plain);

// The plaintext, or nullopt when sealed is not base64, is shorter than 40
// bytes once decoded, does not authenticate under key, or key is not 32
// bytes.
std::optional<std::string> OpenSecretBox(std::string_view key, std::string_view sealed);

}  // namespace halyard::util
