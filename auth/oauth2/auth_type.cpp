/*
 * Maps the auth types and the token endpoint methods to their names and back. Each reverse lookup
 * runs through the candidates and compares against the forward function, so a name is spelled in
 * one place and both directions agree. The error for an unsupported flow uses the same names in
 * its message.
 */
#include "auth/oauth2/auth_type.h"

#include "util/fmt.h"

namespace halyard::auth::oauth2 {

namespace {

// Unrecognized is left out, so its display name does not parse back to a value. A new auth type
// needs an entry here as well as a case in AuthTypeName; without the entry its name would be
// refused.
constexpr AuthType kAuthTypes[] = {
    AuthType::Viewer,       AuthType::ServiceAccount, AuthType::VisitorAPIKey,   AuthType::OpenIDConnectFederation,
    AuthType::EnvironmentVariables, AuthType::GitHubApp, AuthType::WorkloadIdentity,
};

}  // namespace

std::string_view AuthTypeName(AuthType t) {
  switch (t) {
    case AuthType::Viewer: return "Viewer";
    case AuthType::ServiceAccount: return "Service Account";
    case AuthType::VisitorAPIKey: return "Visitor API Key";
    case AuthType::OpenIDConnectFederation: return "OpenID Connect Federation";
    case AuthType::EnvironmentVariables: return "Environment Variables";
    case AuthType::GitHubApp: return "GitHub App";
    case AuthType::WorkloadIdentity: return "Workload Identity";
    // Leaving the switch here gives numbers outside the enumeration, such as 8, the same answer as
    // Unrecognized.
    case AuthType::Unrecognized: break;
  }
  return "Unrecognized";
}

Result<AuthType> AuthTypeFromString(std::string_view text) {
  for (AuthType t : kAuthTypes) {
    if (AuthTypeName(t) == text) return t;
  }
  return Unexpected(Errorf("Unknown AuthType %s", text));
}

std::string_view OAuthIntegrationTokenEndpointAuthMethodName(OAuthIntegrationTokenEndpointAuthMethod m) {
  switch (m) {
    case OAuthIntegrationTokenEndpointAuthMethod::ClientSecretBasic: return "client_secret_basic";
    case OAuthIntegrationTokenEndpointAuthMethod::ClientSecretPost: return "client_secret_post";
    case OAuthIntegrationTokenEndpointAuthMethod::Unset: break;
  }
  return "";
}

Result<OAuthIntegrationTokenEndpointAuthMethod> OAuthIntegrationTokenEndpointAuthMethodFromString(std::string_view text) {
  // Unset is not among the candidates below, so the empty text has to be settled first or it would
  // end as an error.
  if (text.empty()) return OAuthIntegrationTokenEndpointAuthMethod::Unset;
  for (auto m : {OAuthIntegrationTokenEndpointAuthMethod::ClientSecretBasic, OAuthIntegrationTokenEndpointAuthMethod::ClientSecretPost}) {
    if (OAuthIntegrationTokenEndpointAuthMethodName(m) == text) return m;
  }
  return Unexpected(Errorf("Unknown OAuthIntegrationTokenEndpointAuthMethod %s", text));
}

// The text is put together on each call from the two public members.
std::string AuthTypeError::Message() const {
  return Sprintf("OAuth integration %s does not support %s auth flows.", Guid.String(), AuthTypeName(Type));
}

Error NewAuthTypeError(store::GUID guid, AuthType authType) { return errors::Make<AuthTypeError>(guid, authType); }

}  // namespace halyard::auth::oauth2
