/*
 * Seals and opens texts with libsodium's secretbox, an authenticated cipher with one shared key.
 * Both functions rely on the same layout, nonce, authenticator, ciphertext, so a change to one
 * needs the same change in the other. Each checks the key's size before handing its bytes to the
 * library, which takes no length for it.
 */
#include "util/secretbox.h"

#include <sodium.h>

#include "util/encoding.h"
#include "util/random.h"

namespace halyard::util {

Result<std::string> SealSecretBox(std::string_view key, std::string_view plain) {
  if (key.size() != crypto_secretbox_KEYBYTES) return Unexpected(errors::New("secretbox: the key must be 32 bytes"));
  if (sodium_init() < 0) return Unexpected(errors::New("secretbox: libsodium cannot start"));
  HY_TRY_ASSIGN(std::string out, CryptoRandomBytes(crypto_secretbox_NONCEBYTES));
  // Resizing keeps the nonce at the front and makes room for the box: "value" gives 24 + 16 + 5 =
  // 45 bytes.
  out.resize(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  crypto_secretbox_easy(bytes + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), bytes, reinterpret_cast<const unsigned char*>(key.data()));
  return Base64Encode(out);
}

std::optional<std::string> OpenSecretBox(std::string_view key, std::string_view sealed) {
  if (key.size() != crypto_secretbox_KEYBYTES || sodium_init() < 0) return std::nullopt;
  auto raw = Base64Decode(sealed);
  // Keeps the subtraction below from wrapping around; exactly 40 bytes is an empty plaintext.
  if (!raw || raw->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  std::string out(raw->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), bytes + crypto_secretbox_NONCEBYTES,
                                 raw->size() - crypto_secretbox_NONCEBYTES, bytes,
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace halyard::util
