/*
 * Parses, holds and uses a 512-byte server key. Key text is decoded as hex or, failing that,
 * base64, then XORed with a fixed mask into the working form, from which the fingerprint,
 * signature and key source are taken. Sealing writes either an unversioned secretbox payload
 * through libsodium or a version-tagged AES-256-GCM payload through OpenSSL, both as base64 text.
 * Opening looks at the first decoded byte to choose a format and falls back to unversioned
 * secretbox.
 */
#include "keysmith/crypt/key.h"

#include <algorithm>
#include <climits>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "keysmith/crypt/errors.h"
#include "util/encoding.h"
#include "util/fmt.h"

namespace halyard::keysmith::crypt {
namespace {

// Applied to the stored form to get the working form. Every program that
// reads or writes key text uses these bytes; changing them would change the
// cipher key and the fingerprint of every existing key file.
constexpr std::array<std::uint8_t, 10> kMask = {0x9b, 0x2e, 0x71, 0xd4, 0x05,
                                                0xc8, 0x63, 0xfa, 0x3c, 0x56};

constexpr std::size_t kSecretboxNonce = crypto_secretbox_NONCEBYTES;  // 24
constexpr std::size_t kSecretboxTag = crypto_secretbox_MACBYTES;      // 16
// 40 bytes, the size of a sealed empty plaintext.
constexpr std::size_t kSecretboxMin = kSecretboxNonce + kSecretboxTag;
// Recognised when opening; EncryptBytes writes its secretbox payloads without a version byte.
constexpr std::uint8_t kVersionSecretbox = 0x01;
constexpr std::uint8_t kVersionGCM = 0x02;
constexpr std::size_t kGCMNonce = 12;
constexpr std::size_t kGCMTag = 16;
// 29 bytes: version, nonce and tag around an empty plaintext.
constexpr std::size_t kGCMMin = 1 + kGCMNonce + kGCMTag;

// Stored payloads depend on these sizes and the key is passed as a 32-byte span, so a library with
// other values must fail the build.
static_assert(kSecretboxNonce == 24 && kSecretboxTag == 16);
static_assert(crypto_secretbox_KEYBYTES == 32);

// A byte buffer that is wiped when it goes away: it holds key material.
struct WipedBytes {
  std::vector<std::uint8_t> b;
  WipedBytes() = default;
  // Not copyable, so key material is not duplicated by accident; decoders fill b through a
  // reference.
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() {
    // sodium_memzero is not optimised away as a plain memset before a free could be.
    if (!b.empty()) sodium_memzero(b.data(), b.size());
  }
};

Status sodiumReady() {
  // sodium_init is idempotent and thread-safe; it picks the fastest
  // implementations, so it must run before the first box is made.
  static const int rc = sodium_init();
  // sodium_init returns 1 when the library was already initialised, so just a negative value is a
  // failure. The static keeps the first result for later calls.
  if (rc < 0) return Unexpected(errors::New("cannot initialise libsodium"));
  return Ok();
}

// libsodium and OpenSSL want a valid pointer even for zero bytes.
const std::uint8_t* dataOrDummy(std::span<const std::uint8_t> s) {
  static const std::uint8_t dummy = 0;
  return s.empty() ? &dummy : s.data();
}

// Reports the oldest entry in the thread's OpenSSL error queue and clears the rest, so a later
// failure is not blamed on a stale entry.
Error openSSLError(std::string_view what) {
  char buf[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return errors::New(Sprintf("%s: %s", what, buf));
}

// A view without a copy: it must not outlive the bytes.
std::string_view asChars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string hexLower(std::span<const std::uint8_t> bytes) { return util::HexEncode(asChars(bytes)); }

// Returns the reason as an error; the key parser reports it when base64
// fails as well.
Status decodeHex(std::string_view text, std::vector<std::uint8_t>& out) {
  auto bytes = util::HexDecode(text);
  if (!bytes) return Unexpected(bytes.error());
  out.assign(bytes->begin(), bytes->end());
  // The copy is key material too: wipe it before it is freed.
  sodium_memzero(bytes->data(), bytes->size());
  return Ok();
}

// Gives the 6-bit value, such as 27 for 'b', or -1 for anything outside the alphabet. '=' gives -1
// as well, so the decoder handles it before calling.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string base64Encode(std::span<const std::uint8_t> in) { return util::Base64Encode(asChars(in)); }

// Standard base64 with required padding. Carriage returns and line feeds are
// skipped anywhere, because key files are often wrapped at 64 or 76 columns.
Status decodeBase64(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  // An upper bound on the output, so push_back never reallocates and leaves a copy of key bytes in
  // freed memory. The 684 characters of a 512-byte key reserve 513 bytes.
  out.reserve(text.size() / 4 * 3);
  // Collects four 6-bit values, with -2 standing for padding. "TWE=" gives 19, 22, 4, -2, which
  // yields the bytes 77 and 97, "Ma".
  int group[4];
  int n = 0;
  bool padded = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Once a padded group is complete, line breaks alone may follow, so two padded texts joined
    // together are refused.
    if (padded) {
      return Unexpected(errors::New(Sprintf("data after base64 padding at offset %d", i)));
    }
    int v = c == '=' ? -2 : base64Value(c);
    if (v == -1) {
      return Unexpected(
          errors::New(Sprintf("illegal base64 character %q at offset %d", std::string(1, c), i)));
    }
    // Padding may only fill the last one or two places of a group.
    if (v == -2 && n < 2) {
      // With fewer than two values in the group there are not enough bits for a single byte.
      return Unexpected(errors::New(Sprintf("misplaced base64 padding at offset %d", i)));
    }
    // Catches a value after a padding sign in third place, as in "TQ=x". The offset i - 1 points
    // back at the sign when the two are adjacent.
    if (v != -2 && n == 3 && group[2] == -2) {
      return Unexpected(errors::New(Sprintf("misplaced base64 padding at offset %d", i - 1)));
    }
    group[n++] = v;
    if (n < 4) continue;
    std::uint32_t bits =
        static_cast<std::uint32_t>(group[0]) << 18 | static_cast<std::uint32_t>(group[1]) << 12;
    // The cast keeps the low 8 bits, here and in the pushes below, so bits already written out are
    // dropped.
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (group[2] >= 0) {
      bits |= static_cast<std::uint32_t>(group[2]) << 6;
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      if (group[3] >= 0) {
        bits |= static_cast<std::uint32_t>(group[3]);
        out.push_back(static_cast<std::uint8_t>(bits));
      }
    }
    padded = group[3] == -2;
    n = 0;
  }
  // Missing padding ends up here: "TQ" leaves n at 2. Empty text leaves n at 0 and succeeds with
  // no bytes.
  if (n != 0) return Unexpected(errors::New("base64 text ends inside a 4-character group"));
  return Ok();
}

Result<std::vector<std::uint8_t>> openSecretbox(std::span<const std::uint8_t> payload,
                                                std::span<const std::uint8_t, 32> key) {
  // Must come before the subtraction below, which would wrap around for a shorter payload.
  if (payload.size() < kSecretboxMin) return Unexpected(ErrPayLoadTooShort);
  HY_TRY(sodiumReady());
  std::vector<std::uint8_t> plain(payload.size() - kSecretboxMin);
  std::uint8_t dummy = 0;
  // The payload is nonce, tag, ciphertext. The call checks the tag before it decrypts, so a wrong
  // key yields no plaintext. An empty vector may have a null data pointer, hence the dummy.
  if (crypto_secretbox_open_easy(plain.empty() ? &dummy : plain.data(),
                                 payload.data() + kSecretboxNonce, payload.size() - kSecretboxNonce,
                                 payload.data(), key.data()) != 0) {
    return Unexpected(ErrFailedToDecrypt);
  }
  return plain;
}

struct CipherCtx {
  // May be null when allocation fails; users test ctx before the first EVP call, and the free
  // function accepts null.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
};

// EVP takes int lengths: feed large inputs in pieces.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* in, std::size_t n,
                  std::uint8_t* out) {
  // 2^30 fits an int; a 3 GiB input takes three rounds.
  constexpr std::size_t kChunk = 1u << 30;
  while (n > 0) {
    int len = static_cast<int>(std::min(n, kChunk));
    int outLen = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &outLen, in, len)
                     : EVP_DecryptUpdate(ctx, out, &outLen, in, len);
    // GCM works as a stream and returns as many bytes as it is given. Any other count would put
    // the following pieces at the wrong offset.
    if (ok != 1 || outLen != len) return false;
    in += len;
    out += len;
    n -= static_cast<std::size_t>(len);
  }
  return true;
}

Result<std::vector<std::uint8_t>> sealGCM(std::span<const std::uint8_t> plain,
                                          std::span<const std::uint8_t, 32> key) {
  // Layout: version, nonce, ciphertext, tag. Five plaintext bytes make 34.
  std::vector<std::uint8_t> out(1 + kGCMNonce + plain.size() + kGCMTag);
  out[0] = kVersionGCM;
  std::uint8_t* nonce = out.data() + 1;
  // Each seal needs a fresh nonce: repeating one under the same GCM key would expose relations
  // between plaintexts and allow forged tags.
  if (RAND_bytes(nonce, static_cast<int>(kGCMNonce)) != 1) {
    return Unexpected(openSSLError("cannot draw nonce"));
  }
  CipherCtx c;
  int finalLen = 0;
  // The order matters: the cipher is chosen first, the nonce length is set before the nonce
  // itself, and the tag exists only after the final call. That call writes no bytes in GCM mode,
  // so its output pointer may sit where the tag goes. The first failing step ends the chain.
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGCMNonce), nullptr) !=
          1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      !cipherUpdate(c.ctx, true, plain.data(), plain.size(), out.data() + 1 + kGCMNonce) ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + 1 + kGCMNonce + plain.size(), &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTag),
                          out.data() + out.size() - kGCMTag) != 1) {
    return Unexpected(openSSLError("AES-GCM sealing failed"));
  }
  return out;
}

Result<std::vector<std::uint8_t>> openGCM(std::span<const std::uint8_t> payload,
                                          std::span<const std::uint8_t, 32> key) {
  // Checks the length alone; the caller has already matched the version byte.
  if (payload.size() < kGCMMin) return Unexpected(ErrPayLoadTooShort);
  const std::uint8_t* nonce = payload.data() + 1;
  const std::uint8_t* sealed = nonce + kGCMNonce;
  // Ciphertext length, equal to the plaintext length: a 34-byte payload gives 5.
  std::size_t n = payload.size() - kGCMMin;
  // Copied because the ctrl call takes a non-const pointer, while the payload is read-only.
  std::vector<std::uint8_t> tag(sealed + n, sealed + n + kGCMTag);
  std::vector<std::uint8_t> plain(n);
  CipherCtx c;
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGCMNonce), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      !cipherUpdate(c.ctx, false, sealed, n, plain.data()) ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTag), tag.data()) !=
          1) {
    return Unexpected(openSSLError("AES-GCM opening failed"));
  }
  int finalLen = 0;
  std::uint8_t scratch[16];
  // The tag is compared here, so until this succeeds the bytes in plain are unverified and must
  // not be returned.
  if (EVP_DecryptFinal_ex(c.ctx, scratch, &finalLen) != 1) {
    // A wrong key is an ordinary outcome during a key change, so it must not leave an entry for a
    // later OpenSSL error report.
    ERR_clear_error();
    // Unauthenticated plaintext must not linger.
    if (!plain.empty()) sodium_memzero(plain.data(), plain.size());
    return Unexpected(ErrFailedToDecrypt);
  }
  return plain;
}

}  // namespace

std::shared_ptr<const Key> NewKey() {
  std::shared_ptr<Key> key(new Key());
  // Fills the working form directly; HexString applies the mask when the key is written out.
  randombytes_buf(key->working_.data(), key->working_.size());
  return key;
}

Result<std::shared_ptr<const Key>> NewKeyFromBytes(std::string_view text) {
  // Complete key text is longer, 1024 hex digits or 684 base64 characters, so short input is
  // turned away before decoding.
  if (text.size() < 384) return Unexpected(ErrInvalidKeyLength);
  WipedBytes stored;
  // Hex has to be tried first, because hex digits are also base64 characters: 1024 of them would
  // decode as base64 to 768 bytes and fail the size check. When both decoders fail, the hex reason
  // is reported.
  if (auto hex = decodeHex(text, stored.b); !hex) {
    if (!decodeBase64(text, stored.b)) {
      return Unexpected(Errorf("failed to decode secret: %v", hex.error()));
    }
  }
  if (stored.b.size() != Key::kSize) return Unexpected(ErrInvalidKeyLength);
  std::shared_ptr<Key> key(new Key());
  for (std::size_t i = 0; i < Key::kSize; ++i) {
    // The 10-byte mask repeats, so byte 10 uses kMask[0] again. A stored 0x00 at index 0 becomes
    // 0x9b, and a second XOR restores it.
    key->working_[i] = stored.b[i] ^ kMask[i % kMask.size()];
  }
  return key;
}

Result<std::shared_ptr<const Key>> NewKeyFromReader(io::Reader& source) {
  WipedBytes text;
  std::array<char, 4096> buf;
  for (;;) {
    io::IOResult r = source.Read(buf);
    // Appended before the error is examined, because a read may deliver its last bytes together
    // with the end-of-file mark.
    text.b.insert(text.b.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) {
      if (errors::Is(*r.err, io::ErrEOF)) break;
      // buf is a plain array without a wiping destructor, so both ways out of the loop clear it by
      // hand.
      sodium_memzero(buf.data(), buf.size());
      return Unexpected(*r.err);
    }
  }
  sodium_memzero(buf.data(), buf.size());
  return NewKeyFromBytes(
      std::string_view(reinterpret_cast<const char*>(text.b.data()), text.b.size()));
}

Key::~Key() { sodium_memzero(working_.data(), working_.size()); }

std::string Key::HexString() const {
  WipedBytes stored;
  stored.b.resize(kSize);
  // XOR undoes itself, so this restores the stored form, and NewKeyFromBytes turns the resulting
  // 1024 digits back into the same key.
  for (std::size_t i = 0; i < kSize; ++i) stored.b[i] = working_[i] ^ kMask[i % kMask.size()];
  return hexLower(stored.b);
}

std::string Key::Fingerprint() const {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
  // Hashes all 512 working bytes, not just those used as cipher key, so a change anywhere in the
  // key shows.
  crypto_hash_sha256(digest.data(), working_.data(), working_.size());
  return hexLower(digest);
}

Result<std::string> Key::Encrypt(std::string_view plain) const {
  return EncryptBytes(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}

Result<std::string> Key::EncryptBytes(std::span<const std::uint8_t> plain) const {
  HY_TRY(sodiumReady());
  std::vector<std::uint8_t> out(kSecretboxMin + plain.size());
  // The random nonce leads the payload, where openSecretbox reads it back. At 24 bytes, random
  // draws are not expected to repeat, so no counter is kept.
  randombytes_buf(out.data(), kSecretboxNonce);
  if (crypto_secretbox_easy(out.data() + kSecretboxNonce, dataOrDummy(plain), plain.size(),
                            out.data(), key32().data()) != 0) {
    return Unexpected(errors::New("secretbox sealing failed"));
  }
  return base64Encode(out);
}

Result<std::string> Key::EncryptFIPS(std::string_view plain) const {
  return EncryptBytesFIPS(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}

Result<std::string> Key::EncryptBytesFIPS(std::span<const std::uint8_t> plain) const {
  HY_TRY_ASSIGN(auto sealed, sealGCM(plain, key32()));
  return base64Encode(sealed);
}

Result<std::vector<std::uint8_t>> Key::DecryptBytes(std::string_view payload) const {
  std::vector<std::uint8_t> raw;
  if (auto decoded = decodeBase64(payload, raw); !decoded) {
    return Unexpected(Errorf("invalid decryption payload: %v", decoded.error()));
  }
  // Empty text is valid base64 for no bytes, and raw[0] below needs at least one.
  if (raw.empty()) return Unexpected(ErrPayLoadTooShort);
  std::span<const std::uint8_t> all(raw);
  // A versioned attempt that fails falls through to the unversioned format:
  // a random secretbox nonce may begin with either version byte.
  if (raw[0] == kVersionSecretbox) {
    // The version byte is cut off here, whereas openGCM takes the whole payload and skips it
    // itself.
    if (auto plain = openSecretbox(all.subspan(1), key32())) return plain;
  } else if (raw[0] == kVersionGCM) {
    if (auto plain = openGCM(all, key32())) return plain;
  }
  // This last attempt decides the error. A 34-byte GCM payload under the wrong key therefore
  // reports ErrPayLoadTooShort, being below the 40-byte secretbox minimum.
  return openSecretbox(all, key32());
}

Result<std::string> Key::Decrypt(std::string_view payload) const {
  HY_TRY_ASSIGN(auto plain, DecryptBytes(payload));
  return std::string(plain.begin(), plain.end());
}

std::vector<std::uint8_t> Key::KeySource(int n) const {
  // The sign is tested before the cast, since a negative n would turn into a huge size and yield
  // the full key. -1 gives 0 bytes, 1000 gives 512.
  std::size_t len = n <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), kSize);
  return std::vector<std::uint8_t>(working_.begin(),
                                   working_.begin() + static_cast<std::ptrdiff_t>(len));
}

std::string Key::KeySourceSig() const {
  // Bytes 504 to 511, written as 16 hex digits.
  return hexLower(std::span<const std::uint8_t, kSize>(working_).last<8>());
}

}  // namespace halyard::keysmith::crypt
