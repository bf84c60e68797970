// The OAuth clients an integration becomes, by its auth type: the
// authorisation-code client of Viewer integrations (sign-in and session
// refresh), the client-credentials client of Service Account ones and the
// GitHub App client. Clients are made per use from the current rendering
// and never cached, so a changed integration takes effect at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/oauth2/clientcredentials/client.h"
#include "auth/oauth2/github_app.h"
#include "auth/oauth2/renderers.h"
#include "auth/oauth2/tokenendpoint/token_endpoint.h"
#include "store/guid.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::keysmith::crypt {
class Decrypter;
class Encrypter;
}  // namespace halyard::keysmith::crypt
namespace halyard::store {
struct OAuthSessionRecord;
}

namespace halyard::auth::oauth2 {

using tokenendpoint::Token;

// Where a token to refresh comes from.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  [[nodiscard]] virtual Result<Token> Current() const = 0;
};

// A token source over one stored session; its refresh token stays sealed.
class OAuthIntegrationToken final : public TokenSource {
 public:
  explicit OAuthIntegrationToken(const store::OAuthSessionRecord& session) : session_(session) {}
  // Access token, sealed refresh token, type and expiry (nulls empty), and
  // the ID token when the record holds a non-empty one.
  Result<Token> Current() const override;

 private:
  mutable std::mutex mu_;
  const store::OAuthSessionRecord& session_;
};

class OAuthClient {
 public:
  virtual ~OAuthClient() = default;
  // The authorisation URL for state; with PKCE the S256 challenge of
  // verifier; Google's endpoint also asks for offline access and consent.
  virtual std::string AuthCodeURL(const std::string& state, const std::string& verifier) const = 0;
  // The code grant, with code_verifier when PKCE is on.
  [[nodiscard]] virtual Result<Token> Exchange(const Context& ctx, const std::string& code,
                                               const std::string& verifier) const = 0;
  // The source's token while it is good for 10 s more (or has no expiry),
  // else a refreshed one. ApiError 218 without a refresh token, 219 with the
  // OAuth error code as message and its description as payload, 1 otherwise.
  [[nodiscard]] virtual Result<Token> Refresh(const Context& ctx, const TokenSource& source) const = 0;
  virtual bool UsePKCE() const = 0;
};

// The margin before expiry within which a token is refreshed.
inline constexpr std::chrono::seconds kRefreshMargin{10};

enum class RefreshResult {
  NoChange = 0,
  TokenUpdated = 1,
  // The outside service refused the refresh token: the tokens were cleared
  // and the user must sign in to the integration again.
  TokenRevoked = 2,
};

// Refreshes the session's tokens through client, changing session only as
// the result says; the caller stores it unless NoChange. An error always
// comes with NoChange (the ID token may already be replaced).
[[nodiscard]] Result<RefreshResult> RefreshSession(const Context& ctx, const OAuthClient& client,
                                                   store::OAuthSessionRecord& session,
                                                   const keysmith::crypt::Encrypter& encrypter);

class OAuthClientCreator {
 public:
  virtual ~OAuthClientCreator() = default;
  // Each renders the integration (render and store errors unchanged) and
  // fails with an AuthTypeError naming the flow when it is of another type.
  [[nodiscard]] virtual Result<std::shared_ptr<const OAuthClient>> Create(const store::GUID& integration) const = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<const clientcredentials::Client>> CreateClientCredentials(
      const store::GUID& integration) const = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<const GitHubAppClient>> CreateGitHubApp(
      const store::GUID& integration) const = 0;
};

// serverAddress is Server.Address (ending in "/"); the redirect URL is it
// followed by "__oauth__/integrations/callback". decrypter opens the sealed
// refresh tokens of sessions.
std::shared_ptr<const OAuthClientCreator> NewDefaultOAuthClientCreator(
    std::shared_ptr<const IntegrationRenderer> renderer, const std::string& serverAddress,
    std::shared_ptr<const keysmith::crypt::Decrypter> decrypter);

// The style an integration's rendered method asks for: Basic for
// client_secret_basic, the form otherwise.
tokenendpoint::AuthStyle AuthStyleOf(OAuthIntegrationTokenEndpointAuthMethod method);

}  // namespace halyard::auth::oauth2
