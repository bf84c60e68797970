// ID tokens of outside OpenID issuers at the credential exchange: the
// federation integration whose issuer and audience the token names, the
// token checked against the issuer's published keys, the local user it
// names and the role the integration lets that user act with.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "auth/authroles/auth_role.h"
#include "auth/oauth2/renderers.h"
#include "store/user_record.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::store {
class Store;
}

namespace halyard::api::oauth::credentials::v1 {

struct FederatedUser {
  store::UserRecord User;
  auth::authroles::AuthRole Role;
};

class IDTokenValidator {
 public:
  virtual ~IDTokenValidator() = default;
  // The user and the role capped by the integration's one scope. API errors:
  // 242 with federation off, 215 for an undecodable token, no issuer or
  // audience or no text match claim, 212 when no integration matches, 243,
  // 251 when verification fails, 4 for an unknown user, 22 outside the
  // integration's permission list, 244 for an unknown scope; 1 (500) for
  // store, rendering and discovery failures.
  [[nodiscard]] virtual Result<FederatedUser> Validate(const Context& ctx, const std::string& idToken) = 0;
};

// One validator per request: it keeps the issuers it discovered (30 s each
// at most) for its own life. Only asymmetric signing methods are accepted.
std::unique_ptr<IDTokenValidator> NewIDTokenValidator(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<const auth::oauth2::IntegrationRenderer> renderer);

// The scope's cap of userRole: "Viewer", "Publisher" or "Admin" (exactly);
// API error 244 for another scope, "Unrecognized auth role." for a role that
// is none.
[[nodiscard]] Result<auth::authroles::AuthRole> determineEffectiveRole(const std::string& scope,
                                                                       const auth::authroles::AuthRole& userRole);

}  // namespace halyard::api::oauth::credentials::v1
