// The server's side of the in-session helper's payload: values sealed with
// the installation's session payload key, and the JSON document written to
// the helper's standard input.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/job.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::keysmith::crypt {
class Decrypter;
}

namespace halyard::job::session {

// The helper's standard input: Environment is null until a list is made.
struct InputPayload {
  std::optional<std::vector<launcher::EnvironmentValue>> Environment;
  std::string Stdin;

  // {"Environment":...,"Stdin":...}: capitalised top-level keys, "name" and
  // "value" inside.
  std::string JSON() const;
};

class Encrypter {
 public:
  virtual ~Encrypter() = default;
  // Base64 of a fresh 24-byte nonce and the secretbox of text; fails only
  // when the random source does.
  [[nodiscard]] virtual Result<std::string> Encrypt(std::string_view text) const = 0;
};

// Seals and opens with one 32-byte key (the installation's payload key).
class DefaultEncrypter final : public Encrypter {
 public:
  [[nodiscard]] Result<std::string> Encrypt(std::string_view text) const override;
  // The reverse; "unable to decrypt session value" for anything that is not
  // a value sealed under this key.
  [[nodiscard]] Result<std::string> Decrypt(std::string_view sealed) const;

 private:
  friend Result<std::shared_ptr<DefaultEncrypter>> NewEncrypter(std::string_view key);
  std::string key_;
};

// An encrypter over key, which must be 32 bytes.
[[nodiscard]] Result<std::shared_ptr<DefaultEncrypter>> NewEncrypter(std::string_view key);

// Appends each variable, sealed, in order; the first failure is returned.
[[nodiscard]] Status HalyardSessionAdd(const Context& ctx, const Encrypter& encrypter, InputPayload& payload,
                                       const std::vector<std::pair<std::string, std::string>>& variables);
// Opens each value with the server key's decrypter, then appends it sealed:
// "unable to decrypt environment variable: NAME: CAUSE".
[[nodiscard]] Status HalyardSessionAddFromEncrypted(const Context& ctx, const Encrypter& encrypter,
                                                    InputPayload& payload, const keysmith::crypt::Decrypter& decrypter,
                                                    const std::map<std::string, std::string>& variables);
// Seals value and appends {name, sealed}: "unable to add to the runtime
// environment: NAME" when sealing fails.
[[nodiscard]] Status halyardSessionAddEnv(const Encrypter& encrypter, InputPayload& payload, const std::string& name,
                                          std::string_view value);

}  // namespace halyard::job::session
