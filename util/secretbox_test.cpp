/*
 * Seals a value, opens it again, then checks that a changed key, box or encoding is refused.
 */
#include "util/secretbox.h"

#include <gtest/gtest.h>

#include "util/encoding.h"

namespace halyard::util {
namespace {

TEST(SecretBox, OpensOnlyWhatWasSealedUnderTheSameKey) {
  const std::string key(32, 'a');
  auto sealed = SealSecretBox(key, "value");
  ASSERT_TRUE(sealed);
  // 24 bytes of nonce, 16 of authenticator and 5 of text.
  EXPECT_EQ(Base64Decode(*sealed)->size(), 45u);
  EXPECT_EQ(OpenSecretBox(key, *sealed).value(), "value");
  EXPECT_NE(SealSecretBox(key, "value").value(), *sealed);  // a fresh nonce each time

  std::string tampered = Base64Decode(*sealed).value();
  // Flips one bit in the last ciphertext byte, so the authenticator no longer matches.
  tampered.back() ^= 1;
  // The 39-byte row is one byte short of nonce plus authenticator.
  struct Case {
    std::string name, key, sealed;
  } refused[] = {{"other key", std::string(32, 'b'), *sealed},
                 {"tampered", key, Base64Encode(tampered)},
                 {"not base64", key, "!!!"},
                 {"39 bytes", key, Base64Encode(std::string(39, 'x'))},
                 {"short key", "short", *sealed}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(OpenSecretBox(c.key, c.sealed).has_value());
  }
  EXPECT_FALSE(SealSecretBox("short", "v"));
}

}  // namespace
}  // namespace halyard::util
