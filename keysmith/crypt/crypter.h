// The crypter: the one object through which every stored secret is sealed
// (with the current server key) and opened (with the current, then the
// previous key). Built once when the configuration is resolved.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keysmith/crypt/key.h"
#include "util/errors.h"

namespace halyard::keysmith::crypt {

class Encrypter {
 public:
  virtual ~Encrypter() = default;
  // Seals plain into a payload text.
  [[nodiscard]] virtual Result<std::string> Encrypt(std::string_view plain) const = 0;
  [[nodiscard]] virtual Result<std::string> EncryptBytes(
      std::span<const std::uint8_t> plain) const = 0;
};

class Decrypter {
 public:
  virtual ~Decrypter() = default;
  // Opens a payload text of either format.
  [[nodiscard]] virtual Result<std::string> Decrypt(std::string_view payload) const = 0;
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> DecryptBytes(
      std::string_view payload) const = 0;
};

// A key's identity as the database and the host registry record it.
struct KeyIdentifier {
  std::string Fingerprint;   // SHA-256 of the working form, 64 hex digits
  std::string KeySourceSig;  // last 8 working-form bytes, 16 hex digits
  friend bool operator==(const KeyIdentifier&, const KeyIdentifier&) = default;
};

// Read-only after construction; safe for concurrent use.
class Crypter : public Encrypter, public Decrypter {
 public:
  // Identity of the current key.
  virtual KeyIdentifier KeyId() const = 0;
  // A copy of the first n bytes of the current key's working form (cut to
  // 512; a negative n gives none). KeySource(64) signs the session cookies.
  virtual std::vector<std::uint8_t> KeySource(int n) const = 0;
  // Identity of the previous key, or none when there is only one key.
  virtual std::optional<KeyIdentifier> SecondaryKeyId() const = 0;
};

// A crypter over key and, during a key change, the previous key
// (secondaryKey may be null). With useFIPS it seals AES-256-GCM payloads,
// otherwise secretbox payloads; both read either format. key must not be
// null. Decrypt failures of every key are reported together as
// "failed to decrypt: ..." wrapping ErrFailedToDecrypt or ErrPayLoadTooShort.
std::shared_ptr<Crypter> NewCrypter(std::shared_ptr<const Key> key,
                                    std::shared_ptr<const Key> secondaryKey, bool useFIPS);

using EnvMap = std::map<std::string, std::string>;

// Seals every value of moreEnv into env, leaving names already in env alone
// unless overwrite. Stops at the first failure with
// "unable to add NAME to environment: ..."; entries stored before remain.
[[nodiscard]] Status ExtendEncryptedEnv(const Encrypter& encrypter, EnvMap& env,
                                        const EnvMap& moreEnv, bool overwrite);

// A new map with every value of env opened. Fails with
// "Failed to decrypt environment variable: NAME: ..." at the first value that
// does not open; no partly opened map is returned then.
[[nodiscard]] Result<EnvMap> DecryptEnvironment(const Decrypter& decrypter, const EnvMap& env);

// length characters drawn uniformly from [0-9a-z] with the OS random source.
// ErrInvalidLength for a negative length.
[[nodiscard]] Result<std::string> RandomAlphaNum(int length);

}  // namespace halyard::keysmith::crypt
