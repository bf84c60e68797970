#include "util/encoding.h"

#include <array>
#include <cstdint>

#include "util/fmt.h"

namespace halyard::util {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Character to 6-bit value, -1 outside the alphabet; built at compile time
// so decoding is one load per character.
constexpr std::array<int8_t, 256> reverseTable(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kStandardValues = reverseTable(kStandardAlphabet);
constexpr auto kURLValues = reverseTable(kURLAlphabet);

}  // namespace

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(2 * data.size());
  for (char ch : data) {
    auto b = static_cast<unsigned char>(ch);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (hexValue(text[i]) < 0) {
      return Unexpected(Errorf("invalid hexadecimal digit %q at offset %d", std::string(1, text[i]), i));
    }
  }
  if (text.size() % 2 != 0) return Unexpected(Errorf("odd number of hexadecimal digits (%d)", text.size()));
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
  }
  return out;
}

void AppendBase64(std::string& out, std::string_view data, Base64Alphabet alphabet, bool padding) {
  const std::string_view a = alphabet == Base64Alphabet::kURL ? kURLAlphabet : kStandardAlphabet;
  out.reserve(out.size() + (data.size() + 2) / 3 * 4);
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (padding) out.append(3 - rest, '=');
  }
}

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool padding) {
  std::string out;
  AppendBase64(out, data, alphabet, padding);
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, bool padding) {
  const auto& values = alphabet == Base64Alphabet::kURL ? kURLValues : kStandardValues;
  size_t body = text.size();
  if (padding) {
    if (text.size() % 4 != 0) {
      return Unexpected(Errorf("base64 text of %d characters is not a whole number of groups", text.size()));
    }
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=') --body;
  }
  uint32_t bits = 0;
  int held = 0;
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  for (size_t i = 0; i < body; ++i) {
    const char c = text[i];
    const int v = values[static_cast<unsigned char>(c)];
    if (v < 0) {
      if (c == '=') return Unexpected(Errorf("misplaced base64 padding at offset %d", i));
      return Unexpected(Errorf("illegal base64 character %q at offset %d", std::string(1, c), i));
    }
    bits = bits << 6 | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  // One character alone carries six bits, less than a byte: no encoder ends
  // a group so.
  if (body % 4 == 1) return Unexpected(Errorf("base64 text ends inside a byte at offset %d", body - 1));
  return out;
}

std::string Base32Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

}  // namespace halyard::util
