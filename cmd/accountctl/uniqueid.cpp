/*
 * Converts provider keys between their stored base64 form and the form people read or type. Both
 * directions try the most specific reading first and fall back step by step: encoding goes from
 * GUID text to hexadecimal to the raw text, decoding from GUID to printable text to hexadecimal.
 * The all-zero GUID is left out of the GUID readings in both.
 */
#include "cmd/accountctl/uniqueid.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "store/guid.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/utf8.h"

namespace halyard::accountctl {
namespace {

const re2::RE2& passwordProviderKeyRegex() {
  static const re2::RE2 re("^p.*[0-9a-f]$");
  return re;
}

bool isNil(const GUIDBytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// Versions 1 to 5, from the upper bits of byte 6; the variant is not read.
bool wellFormed(const GUIDBytes& b) {
  const int version = b[6] >> 4;
  return version >= 1 && version <= 5;
}

std::string bytesOf(const GUIDBytes& b) { return std::string(b.begin(), b.end()); }

// raw must hold at most 16 bytes, since the copy is not bounded by b; callers check for exactly 16
// first.
GUIDBytes toGUIDBytes(std::string_view raw) {
  GUIDBytes b{};
  std::copy(raw.begin(), raw.end(), b.begin());
  return b;
}

// A GUID text other than the nil GUID, in RFC order.
std::optional<GUIDBytes> parseGUIDText(std::string_view text) {
  auto g = store::GUIDFromString(text);
  if (!g || g->IsNil()) return std::nullopt;
  return g->Bytes();
}

// An error rune of size 1 means an invalid byte, whereas a U+FFFD that is really in the text is
// longer and passes that test. Empty text counts as printable.
bool printableText(std::string_view s) {
  while (!s.empty()) {
    util::DecodedRune r = util::DecodeRune(s);
    if (r.rune == util::kRuneError && r.size == 1) return false;
    if (!util::IsPrint(r.rune)) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

// For example, 00112233-4455-6677 at the start becomes 33221100-5544-7766, and the last eight
// bytes stay as they are.
GUIDBytes swapBytesUUID(const GUIDBytes& g) {
  GUIDBytes out = g;
  std::reverse(out.begin(), out.begin() + 4);
  std::swap(out[4], out[5]);
  std::swap(out[6], out[7]);
  return out;
}

bool isPasswordProviderKey(std::string_view key) { return re2::RE2::PartialMatch(key, passwordProviderKeyRegex()); }

std::string encodeUniqueId(std::string_view providerKey, bool toBase64, bool forceHex, bool forceMs) {
  if (!toBase64) return std::string(providerKey);
  // Returns before forceMs is looked at, so that switch has no effect on encoding without
  // forceHex.
  if (!forceHex) return util::Base64Encode(providerKey);
  if (auto guid = parseGUIDText(providerKey)) {
    return util::Base64Encode(bytesOf(forceMs ? swapBytesUUID(*guid) : *guid));
  }
  auto decoded = util::HexDecode(providerKey);
  if (!decoded) {
    // Standard output, without a line end, as the command has always shown it.
    std::string message = Sprintf("Assuming the raw value '%s', hex conversion failed: %s", providerKey,
                                  decoded.error());
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fflush(stdout);
    return util::Base64Encode(providerKey);
  }
  if (forceMs && decoded->size() == 16) {
    GUIDBytes b = toGUIDBytes(*decoded);
    if (!isNil(b)) return util::Base64Encode(bytesOf(swapBytesUUID(b)));
  }
  return util::Base64Encode(*decoded);
}

std::string decodeUniqueId(std::string_view providerKey, bool fromBase64, bool forceHex, bool forceMs) {
  if (!fromBase64) return std::string(providerKey);
  if (isPasswordProviderKey(providerKey) && !forceHex) return std::string(providerKey);
  auto decoded = util::Base64Decode(providerKey);
  if (!decoded) return std::string(providerKey);
  if (!forceHex) {
    if (decoded->size() == 16) {
      const GUIDBytes g = toGUIDBytes(*decoded);
      if (!isNil(g)) {
        const GUIDBytes s = swapBytesUUID(g);
        // The version is read from byte 6 of g, or from byte 7 when swapped. Bytes 41 d4 give
        // version 4 as they stand, so g is taken; d4 41 give 13, so s is taken with version 4.
        // With 41 1d both readings are valid, and forceMs decides. If neither is valid, the bytes
        // are tried as text.
        const GUIDBytes& choice = wellFormed(g) ? (forceMs && wellFormed(s) ? s : g) : s;
        if (wellFormed(choice)) return quoted(store::GUID(choice).String());
      }
    }
    if (printableText(*decoded)) return quoted(*decoded);
  }
  return quoted(util::HexEncode(*decoded));
}

}  // namespace halyard::accountctl
