// Hexadecimal and base64 (RFC 4648) text forms of bytes, for tokens, keys,
// identifiers and JSON byte values. Decoders report a plain error; callers
// that show their own message replace it.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::util {

// The lower-case hexadecimal digits, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::string_view data);
// The bytes of an even number of hexadecimal digits of either case. Fails
// on an odd length or any other character.
[[nodiscard]] Result<std::string> HexDecode(std::string_view text);

enum class Base64Alphabet {
  kStandard,  // "+" and "/"
  kURL,       // "-" and "_", safe in URLs and file names
};

// data in base64; with padding, the text is a multiple of four characters
// ending in "=" or "==" as needed, without, those are left off.
std::string Base64Encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                         bool padding = true);
// Appends Base64Encode(data, alphabet, padding) to out.
void AppendBase64(std::string& out, std::string_view data, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                  bool padding = true);
// The bytes of base64 text in the given form. Padded text must be a whole
// number of four-character groups; unpadded text must carry no "=". Fails on
// characters outside the alphabet (line breaks included) and on a length no
// encoding produces. Unused low bits of the last character are ignored.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text,
                                               Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                               bool padding = true);

// data in RFC 4648 base32 with the standard alphabet ("A"-"Z", "2"-"7") and
// "=" padding to a multiple of eight characters.
std::string Base32Encode(std::string_view data);

}  // namespace halyard::util
