#include "api/oauth/credentials/v1/handlers.h"

#include <chrono>
#include <vector>

#include "api/api_error.h"
#include "api/oauth/credentials/v1/id_token_validator.h"
#include "api/oauth/credentials/v1/session_refresh.h"
#include "auth/aws/sts.h"
#include "auth/jwt/tokens.h"
#include "auth/oauth2/oauth_client.h"
#include "auth/oauth2/renderers.h"
#include "auth/oauth2/templates.h"
#include "config/configuration.h"
#include "keysmith/crypt/crypter.h"
#include "store/apikeys.h"
#include "store/errors.h"
#include "store/signing_keys.h"
#include "store/store.h"
#include "store/users.h"
#include "util/encoding.h"
#include "util/fmt.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

using auth::authroles::AuthRole;
using Clock = std::chrono::system_clock;

ApiResult failure(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  r.Response = 400;
  return r;
}

ApiResult internalFailure(const Error& err) { return failure(NewServerErrorFromString(err.Message())); }

ApiResult answer(const outputDTO& dto) {
  ApiResult r;
  r.Response = 200;
  r.JsonText = dto.MarshalJSON();
  return r;
}

NullText text(std::string s) { return {std::move(s), true}; }
NullText nullable(const store::NullString& s) { return {s.String, s.Valid}; }

outputDTO tokenAnswer(const auth::oauth2::tokenendpoint::Token& token, Clock::time_point now) {
  outputDTO dto;
  dto.AccessToken = text(token.AccessToken);
  dto.IssuedTokenType = text(String(RequestedTokenType::AccessToken));
  dto.TokenType = text(token.TokenType);
  dto.ExpiresIn = calculateExpiresIn(token.Expiry.value_or(Clock::time_point{}), token.Expiry.has_value(), now);
  return dto;
}

outputDTO keyAnswer(const store::APIKeyRecord& key) {
  outputDTO dto;
  dto.AccessToken = text(key.Key);
  dto.IssuedTokenType = text(String(RequestedTokenType::ApiKey));
  dto.TokenType = text("Key");
  return dto;
}

Result<store::APIKeyRecord> createEphemeralKey(store::Store& db, const std::string& name, int64_t userId,
                                               const AuthRole& role, store::NullString jobKey) {
  store::APIKeyRecord key;
  key.Name = name;
  key.Type = store::APIKeyTypeEphemeral;
  key.UserId = userId;
  key.UserRole = role.String();
  key.JobKey = std::move(jobKey);
  HY_TRY(store::CreateKey(db, key));
  return key;
}

// The shared last step of both AWS handlers.
ApiResult idTokenAwsCredentialExchange(const Context& ctx, const auth::aws::AwsStsClientCreator& creator,
                                       const std::string& idToken, const std::string& roleSessionName,
                                       const store::GUID& integrationGuid, Clock::time_point now) {
  auto client = creator.Create(integrationGuid);
  if (!client) return internalFailure(client.error());
  auto creds = (*client)->ExchangeWebIdentityTokenForTempAwsCredentials(ctx, idToken, roleSessionName);
  if (!creds) {
    return failure(NewApiUserErrorWithCustomMessageAndPayload(
        248, "Error exchanging web identity token for AWS credentials", Value(creds.error().Message())));
  }
  outputDTO dto;
  dto.AccessToken = text(util::Base64Encode(creds->MarshalJSON(), util::Base64Alphabet::kStandard, true));
  dto.IssuedTokenType = text(String(RequestedTokenType::AwsCredentials));
  dto.TokenType = text("aws_credentials");
  dto.ExpiresIn = calculateExpiresIn(creds->Expiration, true, now);
  return answer(dto);
}

struct deps {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const auth::oauth2::OAuthClientCreator> creator;
  std::shared_ptr<const keysmith::crypt::Encrypter> encrypter;
  std::shared_ptr<const auth::aws::AwsStsClientCreator> stsClientCreator;
  std::shared_ptr<const auth::oauth2::IntegrationRenderer> renderer;
  std::shared_ptr<auth::jwt::ContentSessionTokenCreator> tokenCreator;
  const currentTimeProducer* clock = &defaultCurrentTimeProducer();
};

class userSessionTokenHandler final : public CredentialTokenHandler {
 public:
  userSessionTokenHandler(deps d, ParsedClaims claims, store::GUID integration)
      : d_(std::move(d)), parsedClaims_(std::move(claims)), integrationGuid_(integration) {}
  ApiResult Handle(const Context& ctx) override {
    auto session = refreshUserOAuthSession(ctx, *d_.store, *d_.creator, *d_.encrypter, parsedClaims_, integrationGuid_);
    if (!session) return failure(session.error());
    outputDTO dto;
    dto.AccessToken = nullable(session->AccessToken);
    dto.IssuedTokenType = text(String(RequestedTokenType::AccessToken));
    dto.TokenType = nullable(session->TokenType);
    dto.ExpiresIn =
        calculateExpiresIn(session->AccessTokenExpiry.Time, session->AccessTokenExpiry.Valid, d_.clock->Now());
    return answer(dto);
  }

 private:
  deps d_;
  ParsedClaims parsedClaims_;
  store::GUID integrationGuid_;
};

class userSessionTokenApiKeyExchangeHandler final : public CredentialTokenHandler {
 public:
  userSessionTokenApiKeyExchangeHandler(deps d, ParsedClaims claims, store::GUID integration)
      : d_(std::move(d)), parsedClaims_(std::move(claims)), integrationGuid_(integration) {}
  ApiResult Handle(const Context&) override {
    auto render = d_.renderer->Render(integrationGuid_);
    if (!render) return internalFailure(render.error());
    auto visitor = store::GetUserByGuid(*d_.store, parsedClaims_.Sub);
    if (!visitor) {
      if (errors::Is(visitor.error(), store::ErrorNotFound)) return failure(NewApiUserError(4));
      return failure(visitor.error());
    }
    if (render->Scopes.size() != 1) return failure(NewApiUserError(243));
    auto key = generateKey(render->Scopes[0], visitor->Id, AuthRole(visitor->UserRole));
    if (!key) return internalFailure(key.error());
    return answer(keyAnswer(*key));
  }

 private:
  Result<store::APIKeyRecord> generateKey(const std::string& maxAuthRole, int64_t visitorId,
                                          const AuthRole& visitorRole) {
    HY_TRY_ASSIGN(AuthRole role, determineEffectiveRole(maxAuthRole, visitorRole));
    return createEphemeralKey(*d_.store, "Ephemeral Visitor API Key", visitorId, role,
                              store::NullString{parsedClaims_.Job.String(), true});
  }

  deps d_;
  ParsedClaims parsedClaims_;
  store::GUID integrationGuid_;
};

class userSessionTokenAwsCredentialsExchangeHandler final : public CredentialTokenHandler {
 public:
  userSessionTokenAwsCredentialsExchangeHandler(deps d, ParsedClaims claims, store::GUID integration)
      : d_(std::move(d)), parsedClaims_(std::move(claims)), integrationGuid_(integration) {}
  ApiResult Handle(const Context& ctx) override {
    auto session = refreshUserOAuthSession(ctx, *d_.store, *d_.creator, *d_.encrypter, parsedClaims_, integrationGuid_);
    if (!session) return failure(session.error());
    if (!session->IdToken.Valid || session->IdToken.String.empty()) {
      return failure(NewServerErrorFromString(
          "Missing id_token in oauth session. Ensure the integration is configured with openid scope."));
    }
    return idTokenAwsCredentialExchange(ctx, *d_.stsClientCreator, session->IdToken.String,
                                        parsedClaims_.Sub.String(), integrationGuid_, d_.clock->Now());
  }

 private:
  deps d_;
  ParsedClaims parsedClaims_;
  store::GUID integrationGuid_;
};

class contentSessionTokenHandler final : public CredentialTokenHandler {
 public:
  contentSessionTokenHandler(deps d, store::GUID integration) : d_(std::move(d)), integrationGuid_(integration) {}
  ApiResult Handle(const Context& ctx) override {
    auto client = d_.creator->CreateClientCredentials(integrationGuid_);
    if (!client) return failure(clientCreationError(client.error()));
    auto token = (*client)->Token(ctx);
    if (!token) return failure(NewApiUserErrorWithAppendedMessage(241, sanitizeOAuth2Error(token.error())));
    return answer(tokenAnswer(*token, d_.clock->Now()));
  }

 private:
  deps d_;
  store::GUID integrationGuid_;
};

class gitHubAppTokenHandler final : public CredentialTokenHandler {
 public:
  gitHubAppTokenHandler(deps d, store::GUID integration) : d_(std::move(d)), integrationGuid_(integration) {}
  ApiResult Handle(const Context& ctx) override {
    auto client = d_.creator->CreateGitHubApp(integrationGuid_);
    if (!client) return failure(clientCreationError(client.error()));
    auto token = (*client)->GetInstallationToken(ctx);
    if (!token) {
      if (AsApiError(token.error()) != nullptr) return failure(token.error());
      return internalFailure(token.error());
    }
    return answer(tokenAnswer(*token, d_.clock->Now()));
  }

 private:
  deps d_;
  store::GUID integrationGuid_;
};

class contentSessionTokenAwsCredentialsExchangeHandler final : public CredentialTokenHandler {
 public:
  contentSessionTokenAwsCredentialsExchangeHandler(deps d, std::string subjectToken, ParsedClaims claims,
                                                   store::GUID integration)
      : d_(std::move(d)),
        subjectToken_(std::move(subjectToken)),
        parsedClaims_(std::move(claims)),
        integrationGuid_(integration) {}
  ApiResult Handle(const Context& ctx) override {
    if (subjectToken_.empty()) {
      return failure(NewServerErrorFromString("The ID Token is empty or missing from the request."));
    }
    return idTokenAwsCredentialExchange(ctx, *d_.stsClientCreator, subjectToken_, parsedClaims_.Sub.String(),
                                        integrationGuid_, d_.clock->Now());
  }

 private:
  deps d_;
  std::string subjectToken_;
  ParsedClaims parsedClaims_;
  store::GUID integrationGuid_;
};

class workloadIdentityTokenHandler final : public CredentialTokenHandler {
 public:
  workloadIdentityTokenHandler(deps d, ParsedClaims claims, store::GUID integration)
      : d_(std::move(d)), parsedClaims_(std::move(claims)), integrationGuid_(integration) {}
  ApiResult Handle(const Context&) override {
    auto render = d_.renderer->Render(integrationGuid_);
    if (!render) return internalFailure(render.error());
    if (render->Audience.empty()) {
      return failure(NewApiUserErrorWithCustomMessage(242, "Integration does not have an audience claim configured"));
    }
    const std::string subject = render->Subject.empty() ? integrationGuid_.String() : render->Subject;
    auto token = d_.tokenCreator->CreateWorkloadToken(subject, render->Audience, parsedClaims_.App,
                                                      parsedClaims_.Job.String(),
                                                      std::chrono::seconds(kWorkloadTokenSeconds));
    if (!token) return internalFailure(token.error());
    outputDTO dto;
    dto.AccessToken = text(token->Token);
    dto.IssuedTokenType = text(String(RequestedTokenType::IDTokenType));
    dto.TokenType = text("Bearer");
    dto.ExpiresIn = std::optional<int64_t>(kWorkloadTokenSeconds);
    return answer(dto);
  }

 private:
  deps d_;
  ParsedClaims parsedClaims_;
  store::GUID integrationGuid_;
};

class identityFederationExchangeHandler final : public CredentialTokenHandler {
 public:
  identityFederationExchangeHandler(deps d, int64_t userId, AuthRole role)
      : d_(std::move(d)), userId_(userId), role_(std::move(role)) {}
  ApiResult Handle(const Context&) override {
    auto key = createEphemeralKey(*d_.store, "Federated API Key", userId_, role_, store::NullString{});
    if (!key) return failure(key.error());
    return answer(keyAnswer(*key));
  }

 private:
  deps d_;
  int64_t userId_;
  AuthRole role_;
};

class credentialTokenHandlerFactory final : public CredentialTokenHandlerFactory {
 public:
  explicit credentialTokenHandlerFactory(deps d) : d_(std::move(d)) {}

  Result<std::unique_ptr<CredentialTokenHandler>> Handler(const std::string& subjectToken,
                                                          SubjectTokenType subjectType,
                                                          RequestedTokenType requestedType, const ParsedClaims& claims,
                                                          const store::GUID& integration) override {
    using R = RequestedTokenType;
    using S = SubjectTokenType;
    if (subjectType == S::UserSessionToken && requestedType == R::AccessToken) {
      return std::make_unique<userSessionTokenHandler>(d_, claims, integration);
    }
    if (subjectType == S::UserSessionToken && requestedType == R::ApiKey) {
      return std::make_unique<userSessionTokenApiKeyExchangeHandler>(d_, claims, integration);
    }
    if (subjectType == S::UserSessionToken && requestedType == R::AwsCredentials) {
      return std::make_unique<userSessionTokenAwsCredentialsExchangeHandler>(d_, claims, integration);
    }
    if (subjectType == S::ContentSessionToken && requestedType == R::AccessToken) {
      return newContentSessionAccessTokenHandler(integration);
    }
    if (subjectType == S::ContentSessionToken && requestedType == R::AwsCredentials) {
      return std::make_unique<contentSessionTokenAwsCredentialsExchangeHandler>(d_, subjectToken, claims, integration);
    }
    if (subjectType == S::ContentSessionToken && requestedType == R::IDTokenType) {
      return std::make_unique<workloadIdentityTokenHandler>(d_, claims, integration);
    }
    if (subjectType == S::IDToken && requestedType == R::ApiKey) {
      return std::make_unique<identityFederationExchangeHandler>(d_, claims.UserId, claims.Role);
    }
    return Unexpected(NewApiUserErrorWithAppendedMessage(
        250, Sprintf("SubjectTokenType: %v, RequestedTokenType: %v", String(subjectType), String(requestedType))));
  }

 private:
  Result<std::unique_ptr<CredentialTokenHandler>> newContentSessionAccessTokenHandler(const store::GUID& integration) {
    auto render = d_.renderer->Render(integration);
    if (!render) return Unexpected(NewServerErrorFromString(render.error().Message()));
    if (render->Type == auth::oauth2::AuthType::GitHubApp) {
      return std::make_unique<gitHubAppTokenHandler>(d_, integration);
    }
    return std::make_unique<contentSessionTokenHandler>(d_, integration);
  }

  deps d_;
};

// The process's signing key, read when a token is made.
class hostKey final : public auth::jwt::SigningKey {
 public:
  std::string GuidString() const override { return store::GetHostSigningKey()->GuidString(); }
  EVP_PKEY* PrivateKey() const override { return store::GetHostSigningKey()->PrivateKey(); }
};

}  // namespace

Result<RequestHandlers> NewRequestHandlers(std::shared_ptr<store::Store> store) {
  auto cfg = config::Config();
  if (cfg->Crypter() == nullptr) return Unexpected(NewServerErrorFromString("no server key to open integration secrets"));
  RequestHandlers out;
  out.renderer = auth::oauth2::NewIntegrationRenderer(store, auth::oauth2::BuiltInOAuthTemplateStore(), cfg->Crypter());
  out.tokenCreator = auth::jwt::NewContentSessionTokenCreator(cfg->Server.Address, std::make_shared<hostKey>());
  std::string address = cfg->Server.Address;
  if (address.empty() || address.back() != '/') address += '/';
  out.factory = newCredentialTokenHandlerFactory(
      store, auth::oauth2::NewDefaultOAuthClientCreator(out.renderer, address, cfg->Crypter()), cfg->Crypter(),
      auth::aws::NewDefaultAwsStsClientCreator(out.renderer), out.renderer, out.tokenCreator);
  return out;
}

std::shared_ptr<CredentialTokenHandlerFactory> newCredentialTokenHandlerFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<const auth::oauth2::OAuthClientCreator> clientCreator,
    std::shared_ptr<const keysmith::crypt::Encrypter> encrypter,
    std::shared_ptr<const auth::aws::AwsStsClientCreator> stsClientCreator,
    std::shared_ptr<const auth::oauth2::IntegrationRenderer> renderer,
    std::shared_ptr<auth::jwt::ContentSessionTokenCreator> contentSessionTokenCreator) {
  return std::make_shared<credentialTokenHandlerFactory>(deps{std::move(store), std::move(clientCreator),
                                                              std::move(encrypter), std::move(stsClientCreator),
                                                              std::move(renderer),
                                                              std::move(contentSessionTokenCreator)});
}

}  // namespace halyard::api::oauth::credentials::v1
