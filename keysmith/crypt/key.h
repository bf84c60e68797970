// The server key: one 512-byte secret per installation, held in memory in its
// working form, and the two sealed-payload formats made with it. Built from
// key text at start-up and shared read-only by the crypter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/io.h"

namespace halyard::keysmith::crypt {

class Key;

// A new key of 512 bytes from the OS random source.
std::shared_ptr<const Key> NewKey();

// Parses key text: 1024 hexadecimal digits of either case, or base64 of
// exactly 512 bytes (line breaks inside it are skipped). Returns
// ErrInvalidKeyLength for text shorter than 384 characters or decoding to
// another size, and "failed to decode secret: ..." (the hexadecimal reason)
// for text that is neither encoding. Nothing is trimmed: a trailing line
// break makes hexadecimal text invalid.
[[nodiscard]] Result<std::shared_ptr<const Key>> NewKeyFromBytes(std::string_view text);

// Reads source to its end and parses what was read with NewKeyFromBytes; a
// read error is returned unchanged.
[[nodiscard]] Result<std::shared_ptr<const Key>> NewKeyFromReader(io::Reader& source);

// Immutable and safe to share between threads; the key bytes are wiped when
// the last holder drops it. Not copyable, so key material is not duplicated.
class Key {
 public:
  static constexpr std::size_t kSize = 512;

  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // The stored form as 1024 lower-case hexadecimal digits: the only form in
  // which the system writes key text.
  std::string HexString() const;
  // SHA-256 of the working form, 64 lower-case hexadecimal digits.
  std::string Fingerprint() const;

  // Seals into a secretbox payload (base64). Fails only when the crypto
  // library does.
  [[nodiscard]] Result<std::string> Encrypt(std::string_view plain) const;
  [[nodiscard]] Result<std::string> EncryptBytes(std::span<const std::uint8_t> plain) const;
  // Seals into an AES-256-GCM payload (base64), version byte 0x02.
  [[nodiscard]] Result<std::string> EncryptFIPS(std::string_view plain) const;
  [[nodiscard]] Result<std::string> EncryptBytesFIPS(std::span<const std::uint8_t> plain) const;

  // Opens a payload of either format (and the 0x01-versioned secretbox).
  // Errors: "invalid decryption payload: ..." for text that is not base64,
  // ErrPayLoadTooShort, ErrFailedToDecrypt.
  [[nodiscard]] Result<std::vector<std::uint8_t>> DecryptBytes(std::string_view payload) const;
  [[nodiscard]] Result<std::string> Decrypt(std::string_view payload) const;

  // A copy of the first n bytes of the working form; n is cut to 512 and a
  // negative n gives no bytes.
  std::vector<std::uint8_t> KeySource(int n) const;
  // The last 8 bytes of the working form as 16 lower-case hexadecimal digits.
  std::string KeySourceSig() const;

 private:
  friend std::shared_ptr<const Key> NewKey();
  friend Result<std::shared_ptr<const Key>> NewKeyFromBytes(std::string_view text);

  Key() = default;

  // The cipher key of both payload formats.
  std::span<const std::uint8_t, 32> key32() const {
    return std::span<const std::uint8_t, kSize>(working_).first<32>();
  }

  std::array<std::uint8_t, kSize> working_{};
};

}  // namespace halyard::keysmith::crypt
