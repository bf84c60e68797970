#include "auth/oauth2/oauth_client.h"

#include <utility>

#include "api/api_error.h"
#include "auth/oauth2/outside_hosts.h"
#include "keysmith/crypt/crypter.h"
#include "store/oauth_sessions.h"
#include "util/url.h"

namespace halyard::auth::oauth2 {

namespace {

constexpr api::ApiErrorCode kNoRefreshToken = 218;
constexpr api::ApiErrorCode kRefreshFailed = 219;

bool isZero(const std::optional<std::chrono::system_clock::time_point>& t) { return !t.has_value(); }

class oauthClient final : public OAuthClient {
 public:
  oauthClient(tokenendpoint::Endpoint endpoint, tokenendpoint::AuthStyle style, std::string authURL,
              std::string redirectURL, std::vector<std::string> scopes, bool usePKCE,
              std::shared_ptr<const keysmith::crypt::Decrypter> decrypter)
      : endpoint_(std::move(endpoint)),
        style_(style),
        authURL_(std::move(authURL)),
        redirectURL_(std::move(redirectURL)),
        scopes_(std::move(scopes)),
        usePKCE_(usePKCE),
        decrypter_(std::move(decrypter)) {}

  std::string AuthCodeURL(const std::string& state, const std::string& verifier) const override {
    util::QueryArgs q = {{"response_type", {"code"}}, {"client_id", {endpoint_.ClientID}}};
    if (!redirectURL_.empty()) q["redirect_uri"] = {redirectURL_};
    std::string joined;
    for (const std::string& s : scopes_) joined += (joined.empty() ? "" : " ") + s;
    if (!joined.empty()) q["scope"] = {joined};
    q["state"] = {state};
    if (usePKCE_) {
      q["code_challenge"] = {tokenendpoint::S256Challenge(verifier)};
      q["code_challenge_method"] = {"S256"};
    }
    // Google issues a refresh token only when asked for offline access
    // with consent, every time.
    if (authURL_ == kGoogleAuthorizationURL) {
      q["access_type"] = {"offline"};
      q["prompt"] = {"consent"};
    }
    const char sep = authURL_.find('?') == std::string::npos ? '?' : '&';
    return authURL_ + sep + util::EncodeQuery(q);
  }

  Result<Token> Exchange(const Context& ctx, const std::string& code, const std::string& verifier) const override {
    return tokenendpoint::ExchangeCode(ctx, endpoint_, style_, code, redirectURL_, usePKCE_ ? verifier : "");
  }

  Result<Token> Refresh(const Context& ctx, const TokenSource& source) const override {
    auto current = source.Current();
    if (!current) return Unexpected(api::NewServerErrorFromString(current.error().Message()));
    Token t = std::move(*current);
    if (t.Expiry && *t.Expiry >= std::chrono::system_clock::now() + kRefreshMargin) return t;
    if (t.RefreshToken.empty()) return Unexpected(api::NewApiUserError(kNoRefreshToken));
    auto plain = decrypter_->Decrypt(t.RefreshToken);
    if (!plain) return Unexpected(api::NewServerErrorFromString(plain.error().Message()));
    t.RefreshToken = std::move(*plain);
    if (!t.AccessToken.empty() && isZero(t.Expiry)) return t;
    auto fresh = tokenendpoint::Refresh(ctx, endpoint_, style_, t.RefreshToken);
    if (fresh) return fresh;
    if (const auto* e = errors::As<tokenendpoint::TokenError>(fresh.error()); e != nullptr && !e->Code.empty()) {
      return Unexpected(api::NewApiUserErrorWithCustomMessageAndPayload(kRefreshFailed, e->Code, Value(e->Description)));
    }
    return Unexpected(api::NewServerErrorFromString(fresh.error().Message()));
  }

  bool UsePKCE() const override { return usePKCE_; }

 private:
  tokenendpoint::Endpoint endpoint_;
  tokenendpoint::AuthStyle style_;
  std::string authURL_;
  std::string redirectURL_;
  std::vector<std::string> scopes_;
  bool usePKCE_;
  std::shared_ptr<const keysmith::crypt::Decrypter> decrypter_;
};

class defaultOAuthClientCreator final : public OAuthClientCreator {
 public:
  defaultOAuthClientCreator(std::shared_ptr<const IntegrationRenderer> renderer, std::string callbackURL,
                            std::shared_ptr<const keysmith::crypt::Decrypter> decrypter)
      : renderer_(std::move(renderer)), callbackURL_(std::move(callbackURL)), decrypter_(std::move(decrypter)) {}

  Result<std::shared_ptr<const OAuthClient>> Create(const store::GUID& integration) const override {
    HY_TRY_ASSIGN(OAuthTemplateRender r, rendered(integration, AuthType::Viewer));
    return std::shared_ptr<const OAuthClient>(std::make_shared<oauthClient>(
        tokenendpoint::Endpoint{r.ClientID, r.ClientSecret, r.TokenURI}, AuthStyleOf(r.TokenEndpointAuthMethod),
        r.AuthorizationURI, callbackURL_, r.Scopes, r.UsePKCE, decrypter_));
  }

  Result<std::shared_ptr<const clientcredentials::Client>> CreateClientCredentials(
      const store::GUID& integration) const override {
    HY_TRY_ASSIGN(OAuthTemplateRender r, rendered(integration, AuthType::ServiceAccount));
    return clientcredentials::NewDefaultClient(
        {r.ClientID, r.ClientSecret, r.TokenURI, r.Scopes, AuthStyleOf(r.TokenEndpointAuthMethod)});
  }

  Result<std::shared_ptr<const GitHubAppClient>> CreateGitHubApp(const store::GUID& integration) const override {
    HY_TRY_ASSIGN(OAuthTemplateRender r, rendered(integration, AuthType::GitHubApp));
    return NewGitHubAppClientWithConfig({.ClientID = r.ClientID,
                                         .PrivateKeyPEM = r.PrivateKey,
                                         .TokenURL = r.TokenURI,
                                         .Repositories = r.GitHubAppRepositories,
                                         .Permissions = r.GitHubAppPermissions});
  }

 private:
  Result<OAuthTemplateRender> rendered(const store::GUID& integration, AuthType want) const {
    HY_TRY_ASSIGN(OAuthTemplateRender r, renderer_->Render(integration));
    if (r.Type != want) return Unexpected(NewAuthTypeError(integration, want));
    return r;
  }

  std::shared_ptr<const IntegrationRenderer> renderer_;
  std::string callbackURL_;
  std::shared_ptr<const keysmith::crypt::Decrypter> decrypter_;
};

}  // namespace

tokenendpoint::AuthStyle AuthStyleOf(OAuthIntegrationTokenEndpointAuthMethod method) {
  return method == OAuthIntegrationTokenEndpointAuthMethod::ClientSecretBasic ? tokenendpoint::AuthStyle::InHeader
                                                                              : tokenendpoint::AuthStyle::InParams;
}

Result<Token> OAuthIntegrationToken::Current() const {
  std::lock_guard lock(mu_);
  Token t;
  t.AccessToken = session_.AccessToken.Valid ? session_.AccessToken.String : "";
  t.RefreshToken = session_.RefreshToken.Valid ? session_.RefreshToken.String : "";
  t.TokenType = session_.TokenType.Valid ? session_.TokenType.String : "";
  if (session_.AccessTokenExpiry.Valid) t.Expiry = session_.AccessTokenExpiry.Time;
  if (session_.IdToken.Valid && !session_.IdToken.String.empty()) t.IDToken = Value(session_.IdToken.String);
  return t;
}

Result<RefreshResult> RefreshSession(const Context& ctx, const OAuthClient& client, store::OAuthSessionRecord& session,
                                     const keysmith::crypt::Encrypter& encrypter) {
  const OAuthIntegrationToken source(session);
  auto fresh = client.Refresh(ctx, source);
  if (!fresh) {
    const api::ApiError* e = api::AsApiError(fresh.error());
    if (e != nullptr && e->Message() == "invalid_grant") {
      session.IdToken = store::NullString{};
      session.AccessToken = store::NullString{};
      session.RefreshToken = store::NullString{};
      session.TokenType = store::NullString{};
      session.AccessTokenExpiry = store::NullTime{};
      return RefreshResult::TokenRevoked;
    }
    return Unexpected(fresh.error());
  }
  if (session.AccessToken.Valid && fresh->AccessToken == session.AccessToken.String) return RefreshResult::NoChange;
  if (fresh->IDToken) {
    session.IdToken = fresh->IDToken->kind() == Value::Kind::String ? store::NewNullString(fresh->IDToken->AsString(), true)
                                                                    : store::NullString{};
  }
  if (!fresh->RefreshToken.empty()) {
    HY_TRY_ASSIGN(std::string sealed, encrypter.Encrypt(fresh->RefreshToken));
    session.RefreshToken = store::NewNullString(std::move(sealed), true);
  }
  session.AccessToken = store::NewNullString(fresh->AccessToken, true);
  session.TokenType = store::NewNullString(fresh->TokenType, true);
  session.AccessTokenExpiry =
      fresh->Expiry ? store::NewNullTime(*fresh->Expiry, true) : store::NullTime{};
  return RefreshResult::TokenUpdated;
}

std::shared_ptr<const OAuthClientCreator> NewDefaultOAuthClientCreator(
    std::shared_ptr<const IntegrationRenderer> renderer, const std::string& serverAddress,
    std::shared_ptr<const keysmith::crypt::Decrypter> decrypter) {
  return std::make_shared<defaultOAuthClientCreator>(std::move(renderer), serverAddress + "__oauth__/integrations/callback",
                                                     std::move(decrypter));
}

}  // namespace halyard::auth::oauth2
