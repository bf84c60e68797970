// The first-administrator endpoint: an installer that knows the bootstrap
// secret presents a token signed with it and receives the API key of a new
// administrator. It refuses once any user exists.
#pragma once

#include <memory>
#include <string>

#include "api/router/invoker/invoker.h"
#include "auth/jwt/parser.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::api::bootstrap {

// The two random fields of the administrator, in the order they are made.
class UserFieldProvider {
 public:
  virtual ~UserFieldProvider() = default;
  // 1024 lower-case hex digits of 512 random bytes.
  [[nodiscard]] virtual Result<std::string> GenerateRandomPassword() const = 0;
  // "p" and 16 hex digits.
  [[nodiscard]] virtual Result<store::ProviderKey> GenerateRandomProviderKey() const = 0;
};
std::shared_ptr<const UserFieldProvider> NewDefaultUserFieldProvider();

// The administrator "__bootstrap_admin__": confirmed, unlocked, with a
// random provider key and a transient password that is never hashed, so
// the account works through its key alone.
class UserProvider {
 public:
  virtual ~UserProvider() = default;
  [[nodiscard]] virtual Result<store::UserRecord> GenerateUser() const = 0;
};
std::shared_ptr<const UserProvider> NewUserProvider(std::shared_ptr<const UserFieldProvider> fields);
std::shared_ptr<const UserProvider> NewUserProvider();

// The parser over the bootstrap secret, accepting HS256, HS384 and HS512.
std::shared_ptr<const auth::jwt::Parser> NewBootstrapParser(auth::jwt::SymmetricKey secret);

// POST /__api__/v1/bootstrap. A missing or malformed Authorization header,
// a bad token or wrong claims: API error 166 (the claim failures logged
// with their reason); 165 once a user exists. The user and its key
// "initial_admin" are stored in one transaction.
router::invoker::LayeredEndpointFactory NewBootstrapEndpointFactory(std::shared_ptr<store::Store> store,
                                                                    std::shared_ptr<const auth::jwt::Parser> parser,
                                                                    std::shared_ptr<const UserProvider> users);

}  // namespace halyard::api::bootstrap
