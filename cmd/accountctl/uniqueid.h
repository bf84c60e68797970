// The two conversions between a provider key as stored and as an
// administrator reads or types it, chosen by the switches -base64-unique-id,
// -force-hex and -force-ms-guid, and the GUID byte swap between the RFC 4122
// order and the Microsoft binary layout that both use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace halyard::accountctl {

using GUIDBytes = std::array<uint8_t, 16>;

// The first three groups of the GUID reversed in place; its own inverse.
GUIDBytes swapBytesUUID(const GUIDBytes& guid);

// The key to store for a typed value: unchanged without toBase64; else
// the base64 of the text, or with forceHex of the GUID's 16 bytes or the
// bytes given in hexadecimal (a 16-byte value swapped under forceMs). A
// value that is neither, under forceHex, is stored as the base64 of its
// text after the message "Assuming the raw value '%s', hex conversion
// failed: %s" on standard output. Never fails.
std::string encodeUniqueId(std::string_view providerKey, bool toBase64, bool forceHex, bool forceMs);

// The readable form of a stored key: unchanged without fromBase64, for a
// key that is not strict base64, and for a random password-provider key
// unless forceHex; otherwise the decoded bytes in double quotes as a GUID
// (a well-formed one of its two readings), printable text, or lowercase
// hexadecimal (always with forceHex). Never fails.
std::string decodeUniqueId(std::string_view providerKey, bool fromBase64, bool forceHex, bool forceMs);

// Whether key has the form of the password provider's random keys
// (^p.*[0-9a-f]$).
bool isPasswordProviderKey(std::string_view key);

}  // namespace halyard::accountctl
