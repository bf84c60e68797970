/*
 * Decodes the configured secret from base64 and enforces the minimum key length. The decoder takes
 * four characters at a time through a lookup table and tracks its position so that errors can name
 * an offset. NewSymmetricKeyFromBytes calls it and applies the length rule to the decoded bytes,
 * not to the text.
 */
#include "auth/jwt/symmetric_key.h"

#include <array>

#include "util/fmt.h"

namespace halyard::auth::jwt {

const Error ErrNilKeyBytes = errors::New("cannot create symmetric key from nil byte slice");
const Error ErrSecretTooShort = errors::New("JWT secret key must be at least 32 bytes in length");

namespace {

// Values 0 to 63 mark alphabet characters and 0xff everything else, including '=' and line breaks,
// which the decoder then handles separately.
constexpr std::array<uint8_t, 256> decodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& x : m) x = 0xff;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); i++) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr auto kDecode = decodeMap();

Error corrupt(size_t offset) { return errors::New(Sprintf("illegal base64 data at input byte %d", offset)); }

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

// Quantum by quantum, with the offsets the reference decoder reports.
Result<std::vector<uint8_t>> DecodeStdBase64(std::string_view src) {
  std::vector<uint8_t> out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  for (;;) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; j++) {
      if (si == src.size()) {
        // Running out of input is a normal end only between groups of four.
        if (j == 0) return out;
        // Points at the start of the incomplete group: 43 characters without line breaks stop at j
        // = 3 and report 43 - 3 = 40.
        return Unexpected(corrupt(si - j));
      }
      const char in = src[si++];
      const uint8_t v = kDecode[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (isLineBreak(in)) {
        // Cancels the loop's increment so that a line break takes no slot. At j = 0 the unsigned
        // value wraps and the increment brings it back to 0.
        j--;
        continue;
      }
      if (in != '=') return Unexpected(corrupt(si - 1));
      // One byte needs at least two characters, so padding cannot come earlier.
      if (j < 2) return Unexpected(corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && isLineBreak(src[si])) si++;
        if (si == src.size()) return Unexpected(corrupt(src.size()));
        if (src[si] != '=') return Unexpected(corrupt(si - 1));
        si++;
      }
      while (si < src.size() && isLineBreak(src[si])) si++;
      // After the padding only line breaks may remain; "MA==MA==" fails at offset 4.
      if (si < src.size()) return Unexpected(corrupt(si));
      dlen = j;
      end = true;
      break;
    }
    // Joins four 6-bit values into 24 bits. For "YQ==" they are 24, 16, 0, 0, whose top byte is 24
    // * 4 + 1 = 97, 'a'.
    const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    const uint8_t bytes[3] = {static_cast<uint8_t>(val >> 16), static_cast<uint8_t>(val >> 8),
                              static_cast<uint8_t>(val)};
    // dlen characters carry dlen - 1 bytes: 4 give 3, 3 give 2 and 2 give 1.
    out.insert(out.end(), bytes, bytes + (dlen - 1));
    if (end) return out;
  }
}

Result<SymmetricKey> NewSymmetricKeyFromBytes(const std::optional<std::string>& bytes) {
  if (!bytes) return Unexpected(ErrNilKeyBytes);
  auto decoded = DecodeStdBase64(*bytes);
  if (!decoded) return Unexpected(Errorf("Failed to decode key: %v", decoded.error()));
  if (decoded->size() < 32) return Unexpected(ErrSecretTooShort);
  return std::move(*decoded);
}

}  // namespace halyard::auth::jwt
