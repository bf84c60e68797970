// The credential flows an integration provides and the ways a client
// authenticates at a token endpoint, with their names as stored and shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/guid.h"
#include "util/errors.h"

namespace halyard::auth::oauth2 {

enum class AuthType {
  Unrecognized = 0,
  Viewer = 1,
  ServiceAccount = 2,
  VisitorAPIKey = 3,
  OpenIDConnectFederation = 4,
  EnvironmentVariables = 5,
  GitHubApp = 6,
  WorkloadIdentity = 7,
};

// "Viewer", "Service Account", ...; "Unrecognized" for 0 and any value
// outside the enumeration.
std::string_view AuthTypeName(AuthType t);

// The auth type named exactly (case-sensitive) by text; otherwise
// "Unknown AuthType %s".
[[nodiscard]] Result<AuthType> AuthTypeFromString(std::string_view text);

enum class OAuthIntegrationTokenEndpointAuthMethod : uint8_t {
  Unset = 0,
  ClientSecretBasic = 1,  // id and secret in a Basic authorization header
  ClientSecretPost = 2,   // id and secret in the form body
};

// "client_secret_basic", "client_secret_post", or "" for Unset.
std::string_view OAuthIntegrationTokenEndpointAuthMethodName(OAuthIntegrationTokenEndpointAuthMethod m);

// Unset for the empty text; otherwise the method named exactly by text, or
// "Unknown OAuthIntegrationTokenEndpointAuthMethod %s".
[[nodiscard]] Result<OAuthIntegrationTokenEndpointAuthMethod> OAuthIntegrationTokenEndpointAuthMethodFromString(std::string_view text);

// An integration asked for a flow it does not provide: "OAuth integration
// %s does not support %s auth flows." Find it with errors::As.
class AuthTypeError final : public ErrorDetail {
 public:
  AuthTypeError(store::GUID guid, AuthType authType) : Guid(guid), Type(authType) {}
  std::string Message() const override;

  store::GUID Guid;
  AuthType Type;
};

Error NewAuthTypeError(store::GUID guid, AuthType authType);

}  // namespace halyard::auth::oauth2
