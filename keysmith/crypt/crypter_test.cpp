/*
 * Exercises crypters built from real keys: sealing and opening across a key change, both payload
 * formats, key identities, the environment helpers and random text. Most tests draw fresh random
 * keys, so they compare crypters with one another instead of with fixed ciphertexts. The identity
 * test needs control over single bytes and builds its keys from stored text. A stub encrypter
 * takes over where a failure must strike at a chosen entry.
 */
#include "keysmith/crypt/crypter.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "keysmith/crypt/errors.h"
#include "util/fmt.h"

namespace halyard::keysmith::crypt {
namespace {

// Writes raw stored bytes as hex, the form the key parser tries first; 512 bytes give 1024 digits.
// The loop variable is unsigned so that bytes above 0x7f are not sign-extended before formatting.
// EXPECT does not leave the function, so stored must hold exactly 512 bytes for the dereference to
// be valid.
std::shared_ptr<const Key> keyFromStored(const std::string& stored) {
  std::string hex;
  for (unsigned char c : stored) hex += Sprintf("%02x", c);
  auto key = NewKeyFromBytes(hex);
  EXPECT_TRUE(key);
  return *key;
}

TEST(CrypterRotation, SealsWithCurrentAndOpensWithEitherKey) {
  auto oldKey = NewKey();
  auto newKey = NewKey();
  auto before = NewCrypter(oldKey, nullptr, false);
  auto during = NewCrypter(newKey, oldKey, false);
  // Holds the same two keys in the other order, to show that position decides which key seals.
  auto swapped = NewCrypter(oldKey, newKey, false);

  const std::string sealedBefore = *before->Encrypt("db password");
  auto opened = during->Decrypt(sealedBefore);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "db password");

  // What is sealed during the change uses the new key only.
  const std::string sealedDuring = *during->Encrypt("api token");
  EXPECT_FALSE(before->Decrypt(sealedDuring));
  EXPECT_EQ(*NewCrypter(newKey, nullptr, false)->Decrypt(sealedDuring), "api token");
  // The old key comes first in swapped, so a crypter that has just the old key can open the
  // result.
  EXPECT_EQ(*before->Decrypt(*swapped->Encrypt("x")), "x");
}

TEST(CrypterRotation, FailureListsOneReasonPerKey) {
  auto a = NewKey();
  auto b = NewKey();
  // Sealed with a third key that is then discarded, so neither a nor b can open it.
  const std::string foreign = *NewKey()->Encrypt("secret");
  struct Case {
    std::string name;
    std::shared_ptr<Crypter> crypter;
    std::string payload;
    Error sentinel;
    std::string message;
  };
  // Each case checks both the full text and the sentinel, since joining the messages must not hide
  // the cause from errors::Is.
  const Case cases[] = {
      {"one key, wrong", NewCrypter(a, nullptr, false), foreign, ErrFailedToDecrypt,
       "failed to decrypt: Decryption failed"},
      {"two keys, both wrong", NewCrypter(a, b, false), foreign, ErrFailedToDecrypt,
       "failed to decrypt: Decryption failed\nDecryption failed"},
      // A format error does not stop the previous key from being tried.
      {"two keys, empty payload", NewCrypter(a, b, true), "", ErrPayLoadTooShort,
       "failed to decrypt: Payload is too short to be encrypted\n"
       "Payload is too short to be encrypted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = c.crypter->DecryptBytes(c.payload);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().Message(), c.message);
    EXPECT_TRUE(errors::Is(plain.error(), c.sentinel));
  }
}

TEST(CrypterFormats, FIPSAndDefaultCryptersReadEachOther) {
  auto key = NewKey();
  auto fips = NewCrypter(key, nullptr, true);
  auto plain = NewCrypter(key, nullptr, false);

  const std::string gcm = *fips->Encrypt("value");
  const std::string box = *plain->Encrypt("value");
  // Base64 writes 4 characters for each started group of 3 bytes: 34 bytes make 12 groups and 48
  // characters, 45 bytes make 15 groups and 60 characters.
  EXPECT_EQ(gcm.size(), 48u);  // 1 + 12 + 5 + 16 bytes
  EXPECT_EQ(box.size(), 60u);  // 24 + 16 + 5 bytes
  EXPECT_EQ(*plain->Decrypt(gcm), "value");
  EXPECT_EQ(*fips->Decrypt(box), "value");

  // The leading zero byte shows that binary input is not cut short as a C string would be.
  auto bytes = fips->EncryptBytes(std::vector<std::uint8_t>{0, 1, 2});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*plain->DecryptBytes(*bytes), (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(CrypterIdentity, KeyIdsFollowTheKeys) {
  std::string stored(512, '\0');
  // The cast keeps the low 8 bits, so the values 0 to 255 appear twice.
  for (int i = 0; i < 512; ++i) stored[i] = static_cast<char>(i);
  std::string lastBytesChanged = stored;
  // Byte 511 lies within the last 8 bytes that form the signature. The mask is an XOR, so flipping
  // one stored bit flips the same bit of the working form.
  lastBytesChanged[511] ^= 0x01;

  auto one = NewCrypter(keyFromStored(stored), nullptr, false);
  // Same bytes but the other sealing format: identity must depend on the key alone.
  auto same = NewCrypter(keyFromStored(stored), nullptr, true);
  auto changed = NewCrypter(keyFromStored(lastBytesChanged), nullptr, false);

  EXPECT_EQ(one->KeyId(), same->KeyId());
  EXPECT_EQ(one->KeyId().Fingerprint.size(), 64u);
  EXPECT_EQ(one->KeyId().KeySourceSig.size(), 16u);
  EXPECT_NE(one->KeyId().KeySourceSig, changed->KeyId().KeySourceSig);
  EXPECT_FALSE(one->SecondaryKeyId().has_value());

  // The previous key must report the same identity it had as the sole key.
  auto two = NewCrypter(keyFromStored(lastBytesChanged), keyFromStored(stored), false);
  ASSERT_TRUE(two->SecondaryKeyId().has_value());
  EXPECT_EQ(*two->SecondaryKeyId(), one->KeyId());
  EXPECT_EQ(two->KeyId(), changed->KeyId());
}

TEST(CrypterIdentity, KeySourceComesFromTheCurrentKey) {
  auto current = NewKey();
  auto crypter = NewCrypter(current, NewKey(), false);
  EXPECT_EQ(crypter->KeySource(64), current->KeySource(64));
  EXPECT_EQ(crypter->KeySource(64).size(), 64u);
  // A request beyond the key's length is cut to 512 bytes instead of failing.
  EXPECT_EQ(crypter->KeySource(1000).size(), 512u);
}

// Fails on one chosen plaintext so the error path can be seen.
class FailingEncrypter : public Encrypter {
 public:
  explicit FailingEncrypter(std::string poison) : poison_(std::move(poison)) {}
  Result<std::string> Encrypt(std::string_view plain) const override {
    if (plain == poison_) return Unexpected(errors::New("random source gone"));
    return "sealed:" + std::string(plain);
  }
  // ExtendEncryptedEnv uses the text form, so this override merely completes the interface.
  Result<std::string> EncryptBytes(std::span<const std::uint8_t>) const override {
    return Unexpected(errors::New("unused"));
  }

 private:
  std::string poison_;
};

TEST(EncryptedEnv, ExtendSealsNewNamesAndOverwritesOnlyWhenAsked) {
  auto crypter = NewCrypter(NewKey(), nullptr, false);
  const EnvMap more = {{"A", "alpha"}, {"B", "beta"}};

  // Deliberately plain text: if the call resealed A, the comparison below would fail.
  EnvMap env = {{"A", "already there"}};
  ASSERT_TRUE(ExtendEncryptedEnv(*crypter, env, more, false));
  EXPECT_EQ(env["A"], "already there");
  EXPECT_EQ(*crypter->Decrypt(env["B"]), "beta");

  ASSERT_TRUE(ExtendEncryptedEnv(*crypter, env, more, true));
  EXPECT_EQ(*crypter->Decrypt(env["A"]), "alpha");
  EXPECT_EQ(*crypter->Decrypt(env["B"]), "beta");
}

TEST(EncryptedEnv, ExtendStopsAtTheFirstFailureKeepingEarlierEntries) {
  FailingEncrypter enc("bad");
  EnvMap env;
  // EnvMap is ordered by name, so A is sealed first, B fails and C is not reached.
  auto st = ExtendEncryptedEnv(enc, env, {{"A", "ok"}, {"B", "bad"}, {"C", "ok"}}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to add B to environment: random source gone");
  EXPECT_EQ(env, (EnvMap{{"A", "sealed:ok"}}));
}

TEST(EncryptedEnv, DecryptOpensEveryValueOrNamesTheOneThatFails) {
  auto crypter = NewCrypter(NewKey(), nullptr, false);
  // An empty environment is a success with an empty map, not an error.
  auto empty = DecryptEnvironment(*crypter, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  EnvMap env;
  ASSERT_TRUE(ExtendEncryptedEnv(*crypter, env, {{"USER", "ann"}, {"TOKEN", "t0k"}}, false));
  auto opened = DecryptEnvironment(*crypter, env);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, (EnvMap{{"USER", "ann"}, {"TOKEN", "t0k"}}));

  // Sealed with a key the crypter does not hold. BROKEN also sorts before TOKEN and USER, so the
  // call fails at its first entry.
  env["BROKEN"] = *NewKey()->Encrypt("x");
  auto failed = DecryptEnvironment(*crypter, env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "Failed to decrypt environment variable: BROKEN: failed to decrypt: Decryption failed");
  EXPECT_TRUE(errors::Is(failed.error(), ErrFailedToDecrypt));
}

TEST(RandomText, AlphaNumLengthsAndAlphabet) {
  EXPECT_EQ(*RandomAlphaNum(0), "");
  auto negative = RandomAlphaNum(-1);
  ASSERT_FALSE(negative);
  EXPECT_TRUE(errors::Is(negative.error(), ErrInvalidLength));
  EXPECT_EQ(negative.error().Message(), "length must be greater than or equal to 0");

  auto text = RandomAlphaNum(1000);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->size(), 1000u);
  // Collects the distinct characters; 10 digits and 26 letters make the 36 expected below.
  std::set<char> seen;
  for (char c : *text) {
    ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << c;
    seen.insert(c);
  }
  // Missing a character in 1000 uniform draws has odds far below 1e-10.
  EXPECT_EQ(seen.size(), 36u);
}

}  // namespace
}  // namespace halyard::keysmith::crypt
