/*
 * Lets an administrator try out a stored integration by running the same credential handlers that
 * serve an exchange and reporting only whether they succeeded. CheckUser keeps the context and
 * demands the role, CheckPath loads the integration and rejects unsuitable auth types, and Handle
 * makes the request. The steps share their findings through members, so Handle relies on the two
 * checks having passed.
 */
#include "api/oauth/credentials/v1/verify.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/oauth/credentials/v1/handlers.h"
#include "auth/jwt/tokens.h"
#include "auth/oauth2/templates.h"
#include "store/errors.h"
#include "store/oauth_integrations.h"
#include "store/store.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

using auth::authroles::AuthRoleAdministrator;
using auth::oauth2::AuthType;
using router::invoker::BasicLayeredEndpoint;

// The subject every "aws" test token names.
constexpr std::string_view kTesterSubject = "integrations-tester";

ApiResult failure(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

class verifyServiceAccountIntegrationEndpoint final : public BasicLayeredEndpoint {
 public:
  explicit verifyServiceAccountIntegrationEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status CheckUser(const Context& ctx) override {
    // Handle takes no context, so it is kept here for the credential handler.
    ctx_ = ctx;
    HY_TRY(user_.Setup(ctx));
    if (user_.Role != AuthRoleAdministrator) return Unexpected(NewApiUserError(22));
    return Ok();
  }

  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    auto record = store::GetOAuthIntegration(*store_, guid_.GUID);
    if (!record) {
      if (errors::Is(record.error(), store::ErrorNotFound)) return Unexpected(NewApiUserError(4));
      return Unexpected(record.error());
    }
    integration_ = std::move(*record);
    auto tmpl = auth::oauth2::BuiltInOAuthTemplateStore()->GetOAuthTemplate(integration_.Template);
    if (!tmpl) return Unexpected(NewApiUserError(227));
    // The auth type depends on the stored configuration as well as the template, so it is worked
    // out per record. Failure here is a server error because the caller sent no configuration.
    auto type = (*tmpl)->GetAuthType(integration_.Config.Map.value_or(ValueMap{}));
    if (!type) return Unexpected(NewServerErrorFromString(type.error().Message()));
    if (*type != AuthType::ServiceAccount && *type != AuthType::GitHubApp) return Unexpected(NewApiUserError(240));
    return Ok();
  }

  ApiResult Handle() override {
    auto handlers = NewRequestHandlers(store_);
    if (!handlers) return failure(handlers.error());

    std::string subjectToken;
    // These defaults serve the integrations whose template is not "aws": they ask for an access
    // token and pass no subject token. An "aws" integration needs a freshly made token to trade
    // and asks for AWS credentials instead.
    RequestedTokenType requested = RequestedTokenType::AccessToken;
    if (integration_.Template == "aws") {
      auto token = handlers->tokenCreator->Create(kTesterSubject, 0, "");
      if (!token) return failure(NewServerErrorFromString(token.error().Message()));
      subjectToken = token->Token;
      requested = RequestedTokenType::AwsCredentials;
    }
    auto handler = handlers->factory->Handler(subjectToken, SubjectTokenType::ContentSessionToken, requested,
                                              ParsedClaims{}, integration_.Guid);
    if (!handler) return failure(handler.error());
    ApiResult got = (*handler)->Handle(ctx_);
    // The handler's result is returned whole, so the caller sees the same code and message that an
    // exchange would give.
    if (got.Err) return got;
    // The credential is thrown away: only that it was issued counts.
    ApiResult ok;
    ok.Response = 200;
    ok.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return ok;
  }

 private:
  std::shared_ptr<store::Store> store_;
  Context ctx_ = Context::Background();
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  store::OAuthIntegrationRecord integration_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewVerifyFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<verifyServiceAccountIntegrationEndpoint>(std::move(store));
}

}  // namespace halyard::api::oauth::credentials::v1
