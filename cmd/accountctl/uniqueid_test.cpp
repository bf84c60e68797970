#include "cmd/accountctl/uniqueid.h"

#include <gtest/gtest.h>

#include <string>

#include "util/encoding.h"

namespace halyard::accountctl {
namespace {

// The GUID 00112233-4455-4677-8899-aabbccddeeff: version 4 in RFC order,
// version 7 once swapped (byte 6 becomes 0x77).
const std::string kRFC = util::HexDecode("00112233445546778899aabbccddeeff").value();
const std::string kSwapped = util::HexDecode("33221100554477468899aabbccddeeff").value();

std::string b64(std::string_view s) { return util::Base64Encode(s); }
std::string hex(std::string_view h) { return util::HexDecode(h).value(); }

TEST(UniqueIdTest, SwapReversesTheFirstThreeGroupsAndUndoesItself) {
  GUIDBytes g{};
  std::copy(kRFC.begin(), kRFC.end(), g.begin());
  GUIDBytes s = swapBytesUUID(g);
  EXPECT_EQ(std::string(s.begin(), s.end()), kSwapped);
  EXPECT_EQ(swapBytesUUID(s), g);
}

TEST(UniqueIdTest, EncodesByTheSwitches) {
  struct Case {
    std::string typed;
    bool base64, hex, ms;
    std::string want;
  } cases[] = {
      {"CN=Ann,OU=Staff", false, true, true, "CN=Ann,OU=Staff"},
      {"ann", true, false, false, b64("ann")},
      {"ann", true, false, true, b64("ann")},
      {"00112233-4455-4677-8899-aabbccddeeff", true, true, false, b64(kRFC)},
      {"{00112233-4455-4677-8899-AABBCCDDEEFF}", true, true, false, b64(kRFC)},
      {"urn:uuid:00112233-4455-4677-8899-aabbccddeeff", true, true, false, b64(kRFC)},
      {"00112233445546778899AABBCCDDEEFF", true, true, false, b64(kRFC)},
      {"00112233-4455-4677-8899-aabbccddeeff", true, true, true, b64(kSwapped)},
      {"0a0b0c", true, true, true, b64(hex("0a0b0c"))},
      // Not a GUID and not hexadecimal: the text itself, after a message.
      {"00000000-0000-0000-0000-000000000000", true, true, false, b64("00000000-0000-0000-0000-000000000000")},
      {"abc", true, true, false, b64("abc")},
      {"garbage!", true, true, true, b64("garbage!")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + (c.base64 ? " b64" : "") + (c.hex ? " hex" : "") + (c.ms ? " ms" : ""));
    EXPECT_EQ(encodeUniqueId(c.typed, c.base64, c.hex, c.ms), c.want);
  }
}

TEST(UniqueIdTest, DecodesByTheSwitches) {
  // Version 4 in both readings.
  const std::string both = hex("00112233445546778899aabbccddeeff").replace(7, 1, "\x44");
  const std::string sid = hex("010500000000000515000000");
  struct Case {
    std::string name, stored;
    bool base64, hex, ms;
    std::string want;
  } cases[] = {
      {"left alone without base64", b64("ann"), false, false, false, b64("ann")},
      {"rfc reading well-formed", b64(kRFC), true, false, false, "\"00112233-4455-4677-8899-aabbccddeeff\""},
      {"ms first but swapped is v7", b64(kRFC), true, false, true, "\"00112233-4455-4677-8899-aabbccddeeff\""},
      {"swapped when rfc is v7", b64(kSwapped), true, false, false, "\"00112233-4455-4677-8899-aabbccddeeff\""},
      {"both well-formed, rfc first", b64(both), true, false, false, "\"00112233-4455-4644-8899-aabbccddeeff\""},
      {"both well-formed, ms first", b64(both), true, false, true, "\"33221100-5544-4446-8899-aabbccddeeff\""},
      {"printable dn", b64("CN=Ann Lee,OU=Staff"), true, false, false, "\"CN=Ann Lee,OU=Staff\""},
      {"binary sid", b64(sid), true, false, false, "\"010500000000000515000000\""},
      {"tab is not printable", b64("a\tb"), true, false, false, "\"610962\""},
      {"forced hex", b64(kRFC), true, true, false, "\"00112233445546778899aabbccddeeff\""},
      {"empty key", "", true, false, false, "\"\""},
      {"random key kept", "p0123456789abcdef", true, false, false, "p0123456789abcdef"},
      {"random key not base64", "p0123456789abcdef", true, true, false, "p0123456789abcdef"},
      {"plain dn not base64", "CN=Ann Lee,OU=Staff", true, false, false, "CN=Ann Lee,OU=Staff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeUniqueId(c.stored, c.base64, c.hex, c.ms), c.want);
  }
}

TEST(UniqueIdTest, RecognisesRandomPasswordKeys) {
  struct Case {
    std::string key;
    bool want;
  } cases[] = {{"p0123456789abcdef", true}, {"pz9", true}, {"p0123456789ABCDEF", false},
               {"q0123456789abcdef", false}, {"p\n1", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(isPasswordProviderKey(c.key), c.want);
  }
}

}  // namespace
}  // namespace halyard::accountctl
