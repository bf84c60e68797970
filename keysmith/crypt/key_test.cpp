/*
 * Tests how a server key is read from text, identified, and used to seal and open payloads. Text
 * made from a fixed 512-byte fixture goes through NewKeyFromBytes or NewKeyFromReader and comes
 * back through HexString. Sealing is checked from three sides: payloads stored here must open, new
 * payloads must open with libsodium and OpenSSL called directly, and both formats must round-trip
 * through Decrypt. The stored payloads and fingerprint depend on the fixture bytes, while tests
 * that draw a key with NewKey check sizes, errors and relations that do not depend on its value.
 */
#include "keysmith/crypt/key.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "keysmith/crypt/errors.h"
#include "util/fmt.h"

namespace halyard::keysmith::crypt {
namespace {

// Stored bytes (i*7+3) mod 256, the key of the fixed vectors below.
std::string fixtureStored() {
  // The values run 3, 10, 17 and wrap at 256: index 36 gives 255 and index 37 gives 6. As 7 is
  // odd, each half of the 512 bytes holds every byte value once, NUL included. Changing the
  // formula invalidates the fixed vectors.
  std::string s(512, '\0');
  for (int i = 0; i < 512; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

std::string toHex(std::string_view bytes, bool upper = false) {
  std::string out;
  // The unsigned loop variable keeps bytes from 0x80 up from turning negative before they are
  // formatted, so each byte gives exactly two digits.
  for (unsigned char c : bytes) out += Sprintf(upper ? "%02X" : "%02x", c);
  return out;
}

std::string toBase64(std::string_view bytes) {
  // The length libsodium reports includes a terminating NUL: 512 bytes need 684 characters, so the
  // buffer is 685 long until the last one is dropped.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // terminating NUL
  return out;
}

std::vector<std::uint8_t> fromBase64(std::string_view text) {
  // Decoded data is never longer than its base64 text, so the text size is a sufficient capacity;
  // the real length is set afterwards from len.
  std::vector<std::uint8_t> out(text.size());
  size_t len = 0;
  // With no ignore set and no end pointer, libsodium refuses text holding any foreign character.
  // The check is non-fatal because ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

std::shared_ptr<const Key> mustParse(std::string_view text) {
  auto key = NewKeyFromBytes(text);
  EXPECT_TRUE(key) << key.error().Message();
  // A failed parse is recorded above and yields null, so callers must assert the pointer before
  // using it.
  return key ? *key : nullptr;
}

// Turns raw bytes into a string for toHex, toBase64 and substr; the iterator range keeps embedded
// NULs.
std::string str(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(KeyText, AcceptsOnlyTheTwoEncodingsOf512Bytes) {
  const std::string stored = fixtureStored();
  const std::string hex = toHex(stored);
  std::string wrapped = toBase64(stored);
  // Breaks fall after every 76 characters; the step is 78 because each insertion adds two. The 684
  // characters become nine lines with eight breaks, 700 characters in all, and the loop stops at
  // 700 without adding a trailing break.
  for (std::size_t at = 76; at < wrapped.size(); at += 78) wrapped.insert(at, "\r\n");

  struct Case {
    std::string name;
    std::string text;
    std::optional<Error> err;  // none: parses to the fixture key
  };
  // The failing cases sit around the limits. 383 is one below the 384-character minimum, and 768
  // hexadecimal digits decode to 384 bytes as hexadecimal or 576 as base64, neither of them 512.
  // Base64 of 511, 512 and 513 bytes is 684 characters each time, so only the decoded size can
  // tell those apart.
  const Case cases[] = {
      {"lower-case hex", hex, std::nullopt},
      {"upper-case hex", toHex(stored, true), std::nullopt},
      {"base64", toBase64(stored), std::nullopt},
      {"base64 broken into lines", wrapped, std::nullopt},
      {"383 hex digits", hex.substr(0, 383), ErrInvalidKeyLength},
      {"hex with trailing line break reads as 768 base64 bytes", hex + "\n", ErrInvalidKeyLength},
      {"768 hex digits", hex.substr(0, 768), ErrInvalidKeyLength},
      {"base64 of 511 bytes", toBase64(stored.substr(0, 511)), ErrInvalidKeyLength},
      {"base64 of 513 bytes", toBase64(stored + "x"), ErrInvalidKeyLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = NewKeyFromBytes(c.text);
    if (c.err) {
      ASSERT_FALSE(key);
      EXPECT_TRUE(errors::Is(key.error(), *c.err));
      EXPECT_EQ(key.error().Message(), "Encryption keys must be 512 bytes when decoded");
    } else {
      ASSERT_TRUE(key) << key.error().Message();
      // The system writes back the stored form, in lower case.
      EXPECT_EQ((*key)->HexString(), hex);
    }
  }
}

TEST(KeyText, TextThatIsNeitherEncodingReportsTheHexReason) {
  std::string text = toHex(fixtureStored());
  // An exclamation mark belongs to neither alphabet. A letter such as z would not do, because the
  // text would then be valid base64 of 768 bytes and fail on its length instead.
  text[10] = '!';
  auto key = NewKeyFromBytes(text);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(),
            "failed to decode secret: invalid hexadecimal digit \"!\" at offset 10");
}

// Hands out its data at most 100 bytes per read, so 1024 digits take at least eleven reads and a
// caller that stops after the first gets a truncated key. The end or the chosen error comes alone,
// with zero bytes, once all data is delivered.
class ChunkReader : public io::Reader {
 public:
  ChunkReader(std::string data, std::optional<Error> fail) : data_(std::move(data)), fail_(fail) {}
  io::IOResult Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return {0, fail_ ? *fail_ : io::ErrEOF};
    std::size_t n = std::min<std::size_t>({buf.size(), 100, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, std::nullopt};
  }

 private:
  std::string data_;
  std::optional<Error> fail_;
  std::size_t pos_ = 0;
};

TEST(KeyText, ReaderIsReadToItsEndAndReadErrorsPassThrough) {
  const std::string hex = toHex(fixtureStored());
  ChunkReader good(hex, std::nullopt);
  auto key = NewKeyFromReader(good);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ((*key)->HexString(), hex);

  const Error diskGone = errors::New("disk went away");
  // The complete, valid key text is delivered before the error, so parsing what had arrived would
  // succeed; the read error has to win over it.
  ChunkReader bad(hex, diskGone);
  auto failed = NewKeyFromReader(bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), diskGone));

  // Nothing is trimmed: a key file ending in a line break is refused.
  ChunkReader withNewline(hex + "\n", std::nullopt);
  auto refused = NewKeyFromReader(withNewline);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrInvalidKeyLength));
}

// Made once with libsodium and OpenSSL called directly on the fixture key's
// cipher key; they pin the mask and both payload layouts.
constexpr std::string_view kFixedSecretbox =
    "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3IAfKrNriJab8Z1+XsFaRLeQ6+DGiVrNgD0BiUag8";
// Laid out as version byte, 12-byte nonce, ciphertext and 16-byte tag; the secretbox payload above
// has no version byte.
constexpr std::string_view kFixedGCM =
    "AhAREhMUFRYXGBkaG0VtMAwwE44fSJ1KQqr4mhb4bO5MunsWppYiJbg0Uw==";

// Round trips cannot notice a change made to sealing and opening alike. These stored values can: a
// different mask, layout or choice of cipher key would leave existing payloads unreadable and
// fails here.
TEST(KeyVectors, FixedKeyKeepsItsIdentityAndOpensKnownPayloads) {
  auto key = mustParse(toHex(fixtureStored()));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Fingerprint(), "f28d16edfc638ab3de5231dd78856c063d5c45e3e13f51c614c1cc9912965ab5");
  EXPECT_EQ(key->KeySourceSig(), "ce1aba1adbb86ed2");
  for (std::string_view payload : {kFixedSecretbox, kFixedGCM}) {
    SCOPED_TRACE(payload);
    auto plain = key->Decrypt(payload);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(*plain, "halyard secret");
  }

  // The fingerprint covers the working form, not the stored bytes.
  unsigned char digest[crypto_hash_sha256_BYTES];
  const std::string stored = fixtureStored();
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(stored.data()), stored.size());
  EXPECT_NE(key->Fingerprint(),
            toHex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));
}

TEST(KeyVectors, SealedPayloadsOpenWithTheLibrariesDirectly) {
  auto key = NewKey();
  // The first 32 bytes of the working form are the cipher key of both formats, which lets the
  // libraries be called without the class.
  const std::vector<std::uint8_t> key32 = key->KeySource(32);
  // The explicit length is needed because construction from a plain literal would stop at the NUL
  // after 14 characters. The full count is 14 + 1 + 10 = 25.
  const std::string plain("a secret value\0with a NUL", 25);

  auto box = key->Encrypt(plain);
  ASSERT_TRUE(box);
  std::vector<std::uint8_t> raw = fromBase64(*box);
  // Nonce, authenticator and ciphertext: 24 + 16 + 25 = 65 bytes, with no version byte in front.
  ASSERT_EQ(raw.size(), 24 + 16 + plain.size());
  std::string opened(plain.size(), '\0');
  ASSERT_EQ(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(opened.data()),
                                       raw.data() + 24, raw.size() - 24, raw.data(), key32.data()),
            0);
  EXPECT_EQ(opened, plain);

  auto gcm = key->EncryptFIPS(plain);
  ASSERT_TRUE(gcm);
  raw = fromBase64(*gcm);
  // Version, nonce, ciphertext and tag: 1 + 12 + 25 + 16 = 54 bytes.
  ASSERT_EQ(raw.size(), 1 + 12 + plain.size() + 16);
  EXPECT_EQ(raw[0], 0x02);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  std::string out(plain.size(), '\0');
  // The nonce starts after the version byte. No length is set for it because 12 bytes is OpenSSL's
  // default for GCM.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key32.data(), raw.data() + 1), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              raw.data() + 13, static_cast<int>(plain.size())),
            1);
  // The tag has to be set before the final call, since that call compares it and returns 1 only on
  // a match. GCM writes no further plaintext there, so fin is just a required argument.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, raw.data() + raw.size() - 16), 1);
  unsigned char fin[16];
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, fin, &len), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(out, plain);
}

TEST(KeyPayload, BothFormatsRoundTrip) {
  auto key = NewKey();
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  struct Case {
    std::string name;
    std::string plain;
    std::size_t secretboxChars, gcmChars;  // 0: not checked
  };
  // An empty text shows the bare overhead: 24 + 16 = 40 bytes make 56 base64 characters, and 1 +
  // 12 + 16 = 29 bytes make 40.
  const Case cases[] = {
      {"empty", "", 56, 40},
      {"one byte", "x", 0, 0},
      {"binary", std::string("\0\xff\x01\x02", 4), 0, 0},
      {"large", big, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = key->Encrypt(c.plain);
    auto gcm = key->EncryptFIPS(c.plain);
    ASSERT_TRUE(box && gcm);
    if (c.secretboxChars) {
      EXPECT_EQ(box->size(), c.secretboxChars);
      EXPECT_EQ(gcm->size(), c.gcmChars);
    }
    for (const std::string& payload : {*box, *gcm}) {
      auto plain = key->Decrypt(payload);
      ASSERT_TRUE(plain) << plain.error().Message();
      EXPECT_EQ(*plain, c.plain);
    }
  }
  auto bytes = key->EncryptBytesFIPS(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(bytes);
  auto opened = key->DecryptBytes(*bytes);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(KeyPayload, EachSealingDrawsAFreshNonce) {
  auto key = NewKey();
  EXPECT_NE(*key->Encrypt("same"), *key->Encrypt("same"));
  EXPECT_NE(*key->EncryptFIPS("same"), *key->EncryptFIPS("same"));
}

TEST(KeyPayload, VersionedSecretboxOpens) {
  auto key = NewKey();
  std::vector<std::uint8_t> raw = fromBase64(*key->Encrypt("versioned"));
  // Encrypt writes no version byte, so the versioned form is built by hand by putting 0x01 in
  // front of a normal payload.
  raw.insert(raw.begin(), 0x01);
  auto plain = key->Decrypt(toBase64(str(raw)));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, "versioned");
}

TEST(KeyPayload, FailuresNameTheirCause) {
  auto key = NewKey();
  auto other = NewKey();
  // Long enough that an AES-GCM payload reaches the 40 bytes of the
  // secretbox attempt that reports its failure.
  const std::string box = *key->Encrypt("a secret of 24 bytes....");
  // The 24-byte text gives 1 + 12 + 24 + 16 = 53 bytes.
  const std::string gcm = *key->EncryptFIPS("a secret of 24 bytes....");
  std::vector<std::uint8_t> tampered = fromBase64(box);
  // In a secretbox the authenticator comes before the ciphertext, so the last byte is ciphertext.
  tampered.back() ^= 0x01;
  std::vector<std::uint8_t> gcmTampered = fromBase64(gcm);
  // Ciphertext occupies bytes 13 to 36 here, so index 20 damages the data and leaves the version,
  // nonce and tag intact.
  gcmTampered[20] ^= 0x80;

  struct Case {
    std::string name;
    std::string payload;
    std::optional<Error> sentinel;
    std::string message;
  };
  // 39 bytes is one short of the 40 taken by a secretbox nonce and authenticator. The AES-GCM
  // payload cut to 30 bytes still exceeds that format's 29-byte overhead but not those 40, so it
  // is reported as too short rather than as a failed decryption. Base64 errors have no sentinel,
  // so just their message is compared.
  const Case cases[] = {
      {"empty text", "", ErrPayLoadTooShort, "Payload is too short to be encrypted"},
      {"not base64", "ab$d", std::nullopt,
       "invalid decryption payload: illegal base64 character \"$\" at offset 2"},
      {"base64 without padding", "abc", std::nullopt,
       "invalid decryption payload: base64 text ends inside a 4-character group"},
      {"39 bytes", toBase64(std::string(39, 'a')), ErrPayLoadTooShort,
       "Payload is too short to be encrypted"},
      // A damaged AES-GCM payload is reported by the whole-buffer secretbox attempt.
      {"truncated AES-GCM", toBase64(str(fromBase64(gcm)).substr(0, 30)), ErrPayLoadTooShort,
       "Payload is too short to be encrypted"},
      {"secretbox under another key", *other->Encrypt("a secret of 24 bytes...."),
       ErrFailedToDecrypt, "Decryption failed"},
      {"AES-GCM under another key", *other->EncryptFIPS("a secret of 24 bytes...."),
       ErrFailedToDecrypt, "Decryption failed"},
      {"tampered secretbox", toBase64(str(tampered)), ErrFailedToDecrypt, "Decryption failed"},
      {"tampered AES-GCM", toBase64(str(gcmTampered)), ErrFailedToDecrypt, "Decryption failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = key->Decrypt(c.payload);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().Message(), c.message);
    if (c.sentinel) {
      EXPECT_TRUE(errors::Is(plain.error(), *c.sentinel));
    }
  }
}

TEST(KeyMaterial, NewKeysDifferAndSurviveTheirText) {
  auto a = NewKey();
  auto b = NewKey();
  EXPECT_NE(a->Fingerprint(), b->Fingerprint());
  // HexString gives the stored form while Fingerprint covers the working form, so equal
  // fingerprints show that parsing rebuilds the same working bytes.
  auto again = mustParse(a->HexString());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Fingerprint(), a->Fingerprint());
  EXPECT_EQ(*again->Decrypt(*a->Encrypt("kept")), "kept");
}

TEST(KeyMaterial, KeySourceIsACappedCopyOfTheWorkingForm) {
  auto key = mustParse(toHex(fixtureStored()));
  ASSERT_TRUE(key);
  std::vector<std::uint8_t> all = key->KeySource(1000);
  ASSERT_EQ(all.size(), 512u);
  // The signature is the last 8 of 512 bytes, hence offset 504.
  EXPECT_EQ(toHex(str(all).substr(504)), key->KeySourceSig());
  EXPECT_EQ(key->KeySource(64), std::vector<std::uint8_t>(all.begin(), all.begin() + 64));
  EXPECT_TRUE(key->KeySource(-1).empty());
  // Flipping every bit guarantees a different value, so the next check would fail if the returned
  // vector shared memory with the key.
  all[0] ^= 0xff;
  EXPECT_NE(key->KeySource(1)[0], all[0]);
}

}  // namespace
}  // namespace halyard::keysmith::crypt
