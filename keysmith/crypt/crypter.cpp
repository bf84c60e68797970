/*
 * Seals with the first key of a list and opens by trying the list in order, so payloads sealed
 * under the previous key stay readable during a key change. The factory builds that list and picks
 * the sealing format. The environment helpers see just the encrypter or decrypter interface and
 * pass map values through it one by one. Errors are wrapped on the way up, so a caller can still
 * match the sentinel underneath.
 */
#include "keysmith/crypt/crypter.h"

#include <stdexcept>
#include <utility>

#include "keysmith/crypt/errors.h"
#include "util/fmt.h"
#include "util/random.h"

namespace halyard::keysmith::crypt {
namespace {

KeyIdentifier identify(const Key& key) { return {key.Fingerprint(), key.KeySourceSig()}; }

class DefaultCrypter : public Crypter {
 public:
  explicit DefaultCrypter(std::vector<std::shared_ptr<const Key>> keys) : keys_(std::move(keys)) {}

  Result<std::string> Encrypt(std::string_view plain) const override {
    return keys_.front()->Encrypt(plain);
  }
  Result<std::string> EncryptBytes(std::span<const std::uint8_t> plain) const override {
    return keys_.front()->EncryptBytes(plain);
  }

  Result<std::string> Decrypt(std::string_view payload) const override {
    HY_TRY_ASSIGN(auto plain, DecryptBytes(payload));
    return std::string(plain.begin(), plain.end());
  }

  Result<std::vector<std::uint8_t>> DecryptBytes(std::string_view payload) const override {
    // Every key is tried, even after a format error, so the report names
    // one reason per key.
    std::vector<Error> failures;
    for (const auto& key : keys_) {
      auto plain = key->DecryptBytes(payload);
      // The first key that opens the payload ends the loop, and reasons collected from earlier
      // keys are dropped.
      if (plain) return plain;
      failures.push_back(std::move(plain).error());
    }
    std::string joined;
    for (const Error& e : failures) {
      if (!joined.empty()) joined += '\n';
      joined += e.Message();
    }
    // The joined text is the message and the separate errors are kept as causes, so errors::Is can
    // still match a sentinel.
    return Unexpected(
        Errorf("failed to decrypt: %w", Error(std::move(joined), std::move(failures))));
  }

  KeyIdentifier KeyId() const override { return identify(*keys_.front()); }

  std::vector<std::uint8_t> KeySource(int n) const override { return keys_.front()->KeySource(n); }

  std::optional<KeyIdentifier> SecondaryKeyId() const override {
    if (keys_.size() < 2) return std::nullopt;
    return identify(*keys_[1]);
  }

 protected:
  // Gives the derived class the sealing key while the list itself stays private.
  const Key& current() const { return *keys_.front(); }

 private:
  std::vector<std::shared_ptr<const Key>> keys_;  // current first; never empty
};

// Differs from the default crypter only in the format it seals.
class FIPSCrypter final : public DefaultCrypter {
 public:
  using DefaultCrypter::DefaultCrypter;

  // Opening needs no override, because Key::DecryptBytes tells the formats apart by itself.
  Result<std::string> Encrypt(std::string_view plain) const override {
    return current().EncryptFIPS(plain);
  }
  Result<std::string> EncryptBytes(std::span<const std::uint8_t> plain) const override {
    return current().EncryptBytesFIPS(plain);
  }
};

}  // namespace

std::shared_ptr<Crypter> NewCrypter(std::shared_ptr<const Key> key,
                                    std::shared_ptr<const Key> secondaryKey, bool useFIPS) {
  // The methods call front() without a check, so an empty list must be ruled out here.
  if (!key) throw std::invalid_argument("NewCrypter: the current key is required");
  std::vector<std::shared_ptr<const Key>> keys{std::move(key)};
  // A null previous key is left out of the list, so the decrypt loop can dereference each element.
  if (secondaryKey) keys.push_back(std::move(secondaryKey));
  if (useFIPS) return std::make_shared<FIPSCrypter>(std::move(keys));
  return std::make_shared<DefaultCrypter>(std::move(keys));
}

Status ExtendEncryptedEnv(const Encrypter& encrypter, EnvMap& env, const EnvMap& moreEnv,
                          bool overwrite) {
  for (const auto& [name, value] : moreEnv) {
    // Skipped before sealing, so a kept name costs no encryption and cannot fail.
    if (!overwrite && env.contains(name)) continue;
    auto sealed = encrypter.Encrypt(value);
    if (!sealed) {
      return Unexpected(Errorf("unable to add %s to environment: %w", name, sealed.error()));
    }
    env.insert_or_assign(name, std::move(*sealed));
  }
  return Ok();
}

Result<EnvMap> DecryptEnvironment(const Decrypter& decrypter, const EnvMap& env) {
  EnvMap out;
  for (const auto& [name, value] : env) {
    auto plain = decrypter.Decrypt(value);
    if (!plain) {
      return Unexpected(
          Errorf("Failed to decrypt environment variable: %s: %w", name, plain.error()));
    }
    out.emplace(name, std::move(*plain));
  }
  return out;
}

Result<std::string> RandomAlphaNum(int length) {
  // Tested before the cast, since -1 as size_t would ask for an enormous string.
  if (length < 0) return Unexpected(ErrInvalidLength);
  auto out = util::CryptoRandomString(static_cast<std::size_t>(length), "0123456789abcdefghijklmnopqrstuvwxyz");
  if (!out) return Unexpected(errors::New(Sprintf("random source failed: %s", out.error().Message())));
  return out;
}

}  // namespace halyard::keysmith::crypt
