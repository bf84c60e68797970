// The "token" provider: requests of publishing clients signed with the
// private key of a registered token (RSA PKCS#1 v1.5 over SHA-1 of the
// canonical request). Every failure of a presented token reaches the
// client as API error 30; the detailed reasons stay inside.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "auth/providers/baseprovider/baseprovider.h"

namespace halyard::auth::providers::token {

using Clock = std::function<std::chrono::system_clock::time_point()>;

class AuthProvider final : public baseprovider::ProviderBase {
 public:
  AuthProvider(std::shared_ptr<baseprovider::DatabaseUsers> users, std::shared_ptr<store::Store> store,
               std::shared_ptr<authcontext::PostLoginEnforcer> enforcer, Clock now = {});

  authcontext::ProviderAttributes Attributes() override;
  // None when "X-Auth-Token" is empty or "X-Auth-Signature" does not decode
  // to something. The token's use is recorded before the signature is
  // checked; the user keeps its own role.
  [[nodiscard]] Result<std::optional<store::UserRecord>> AuthenticatedUser(const authcontext::Request& r) override;
  [[nodiscard]] Status HandleLogin(project::ResponseWriter&, const authcontext::Request&,
                                   authcontext::LoginResult&) override {
    return Ok();
  }
  std::string Name() override { return "token"; }

  // Method, outside path, "Date" and "X-Content-Checksum" joined by line
  // feeds; the date must lie within Server.TokenAllowedClockDifference of
  // now (equal passes).
  [[nodiscard]] Result<std::string> canonicalRequest(const authcontext::Request& r) const;
  [[nodiscard]] Status verifySignature(const std::string& publicKey, const std::string& signature,
                                       const authcontext::Request& r) const;

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<authcontext::PostLoginEnforcer> enforcer_;
  Clock now_;
};

std::shared_ptr<AuthProvider> NewAuthProvider(std::shared_ptr<store::Store> store,
                                              std::shared_ptr<authcontext::PostLoginEnforcer> enforcer);

// Whether h has the token header: AuthenticatedUser finds no user without
// it.
bool MayCarryToken(const util::Header& h);

}  // namespace halyard::auth::providers::token
