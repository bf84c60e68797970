#include "api/oauth/credentials/v1/credentials.h"

#include <optional>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/oauth/credentials/v1/handlers.h"
#include "api/oauth/credentials/v1/id_token_validator.h"
#include "api/oauth/credentials/v1/subject_tokens.h"
#include "api/oauth/credentials/v1/validators.h"
#include "api/permissions/permission_checker.h"
#include "auth/jwt/keyfunc.h"
#include "auth/oauth2/renderers.h"
#include "caches/content.h"
#include "store/errors.h"
#include "store/oauth_integrations.h"
#include "store/store.h"
#include "util/fmt.h"
#include "util/url.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

using auth::authroles::AuthRolePublisher;
using auth::oauth2::AuthType;
using router::invoker::BasicLayeredEndpoint;

constexpr std::string_view kTokenExchangeGrant = "urn:ietf:params:oauth:grant-type:token-exchange";
// A form is small; a larger body is no exchange.
constexpr size_t kMaxFormBytes = 1 << 20;

const Error errMissingGrantType = errors::New("missing grant_type form parameter");
const Error errMissingSubjectTokenType = errors::New("missing subject_token_type form parameter");
const Error errMissingSubjectToken = errors::New("missing subject_token form parameter");

Unexpected userError(ApiErrorCode code) { return Unexpected(NewApiUserError(code)); }
Unexpected internalError(const Error& err) { return Unexpected(NewServerErrorFromString(err.Message())); }

struct inputDTO {
  std::string GrantType;
  std::string SubjectTokenType;
  std::string SubjectToken;
  std::string RequestedTokenType;
  std::string Audience;
};

// Only whether a key was sent counts: an empty value passes here.
Result<inputDTO> newInputDTO(const util::QueryArgs& form) {
  auto first = [&](const char* key) -> std::optional<std::string> {
    auto it = form.find(key);
    if (it == form.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  };
  inputDTO in;
  auto grant = first("grant_type");
  if (!grant) return Unexpected(errMissingGrantType);
  auto subjectType = first("subject_token_type");
  if (!subjectType) return Unexpected(errMissingSubjectTokenType);
  auto subject = first("subject_token");
  if (!subject) return Unexpected(errMissingSubjectToken);
  in.GrantType = std::move(*grant);
  in.SubjectTokenType = std::move(*subjectType);
  in.SubjectToken = std::move(*subject);
  in.RequestedTokenType = first("requested_token_type").value_or("");
  in.Audience = first("audience").value_or("");
  return in;
}

bool isFormBody(std::string_view contentType) {
  const auto semi = contentType.find(';');
  std::string type(contentType.substr(0, semi));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "application/x-www-form-urlencoded";
}

// The body's form values, never the query's. A body of another type has
// none.
Result<util::QueryArgs> readForm(const Context& ctx, const apicontext::RawRequestInfo& raw) {
  if (!isFormBody(raw.Header.Get("Content-Type"))) return util::QueryArgs{};
  auto body = apicontext::RequestBody(ctx);
  if (!body) return Unexpected(body.error());
  std::string data;
  if (*body) {
    char buf[16 * 1024];
    while (true) {
      io::IOResult r = (*body)->Read(buf);
      data.append(buf, r.n);
      if (data.size() > kMaxFormBytes) return Unexpected(errors::New("form body too large"));
      if (r.err) {
        if (errors::Is(*r.err, io::ErrEOF)) break;
        return Unexpected(*r.err);
      }
      if (r.n == 0) break;
    }
  }
  return util::ParseQuery(data);
}

class credentialsEndpoint final : public BasicLayeredEndpoint {
 public:
  credentialsEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker)
      : store_(std::move(store)), checker_(std::move(checker)) {}

  Status CheckEnvironment(const Context& ctx) override {
    ctx_ = ctx;
    return address_.Setup(ctx);
  }

  Status CheckUser(const Context& ctx) override {
    user_.Setup(ctx);
    return Ok();
  }

  Status CheckInputLoads(const Context& ctx) override {
    auto raw = apicontext::RawRequest(ctx);
    if (!raw) return userError(210);
    auto form = readForm(ctx, *raw);
    if (!form) return userError(211);
    auto in = newInputDTO(*form);
    if (!in) return userError(211);
    input_ = std::move(*in);
    return Ok();
  }

  Status CheckInputValid() override {
    HY_TRY(buildParts());
    if (input_.GrantType != kTokenExchangeGrant) return userError(213);
    requestedTokenType_ = ParseRequestedTokenType(input_.RequestedTokenType);
    if (requestedTokenType_ == RequestedTokenType::UnsetRequestedTokenType) {
      requestedTokenType_ = RequestedTokenType::AccessToken;
    }
    if (requestedTokenType_ == RequestedTokenType::UnrecognizedRequestedTokenType) return userError(242);
    subjectTokenType_ = ParseSubjectTokenType(input_.SubjectTokenType);
    if (subjectTokenType_ == SubjectTokenType::UnrecognizedSubjectTokenType) return userError(214);
    if (input_.SubjectToken.empty()) return userError(215);

    if (subjectTokenType_ == SubjectTokenType::IDToken) return validateIDToken();
    return validateSessionToken();
  }

  ApiResult Handle() override {
    const store::GUID integration = association_ ? association_->OAuthIntegrationGuid : store::NilGUID;
    auto handler =
        handlerFactory_->Handler(input_.SubjectToken, subjectTokenType_, requestedTokenType_, parsedClaims_, integration);
    if (!handler) {
      ApiResult r;
      r.Err = NewServerErrorFromString(handler.error().Message());
      return r;
    }
    return (*handler)->Handle(ctx_);
  }

 private:
  // The per-request collaborators, over the configuration of this request.
  Status buildParts() {
    HY_TRY_ASSIGN(RequestHandlers handlers, NewRequestHandlers(store_));
    renderer_ = handlers.renderer;
    handlerFactory_ = handlers.factory;
    permissionHelper_ = NewPermissionHelper(checker_);
    validatorFactory_ = newCredentialTokenValidatorFactory(store_, permissionHelper_);
    idTokenValidator_ = NewIDTokenValidator(store_, renderer_);
    return Ok();
  }

  Status validateIDToken() {
    if (requestedTokenType_ != RequestedTokenType::ApiKey) return userError(242);
    HY_TRY_ASSIGN(FederatedUser federated, idTokenValidator_->Validate(ctx_, input_.SubjectToken));
    parsedClaims_ = ParsedClaims{};
    parsedClaims_.UserId = federated.User.Id;
    parsedClaims_.Role = federated.Role;
    user_.User = std::move(federated.User);
    user_.Role = std::move(federated.Role);
    return Ok();
  }

  Status validateSessionToken() {
    if (!user_.User || user_.Role.String().empty()) return userError(24);
    if (user_.Role.LessThan(AuthRolePublisher)) return userError(22);
    HY_TRY(parseAndValidateJwt());
    if (parsedClaims_.Iss.empty() || parsedClaims_.Iss != address_.ServerAddress.String()) return userError(216);
    if (parsedClaims_.Sub == store::NilGUID) return userError(217);
    auto app = caches::GetAppRecord(*store_, parsedClaims_.App);
    if (!app) {
      if (errors::Is(app.error(), store::ErrorNotFound)) return userError(4);
      return Unexpected(app.error());
    }
    appRecord_ = std::move(*app);
    HY_TRY(getAssociationForAudience());
    if (!input_.Audience.empty() && input_.RequestedTokenType.empty()) {
      requestedTokenType_ = derivedRequestedType(association_->OAuthIntegrationTemplate.String);
    }
    auto render = renderer_->Render(association_->OAuthIntegrationGuid);
    if (!render) return internalError(render.error());
    HY_TRY(EnforceValidSubjectTokenTypeAuthTypeCombo(subjectTokenType_, render->Type));
    HY_TRY(EnforceValidSubjectRequestedTokenTypeCombo(association_->OAuthIntegrationTemplate.String, subjectTokenType_,
                                                      requestedTokenType_));
    HY_TRY(permissionHelper_->RequesterHasPermission(appRecord_, *user_.User));
    auto validator = validatorFactory_->Validator(subjectTokenType_, parsedClaims_, appRecord_);
    if (!validator) return internalError(validator.error());
    return (*validator)->Validate();
  }

  Status parseAndValidateJwt() {
    auto helper = NewJWTParseHelper(store_, subjectTokenType_);
    auto claims = VerifySessionToken(*helper, input_.SubjectToken, subjectTokenType_);
    if (!claims) {
      if (errors::Is(claims.error(), auth::jwt::ErrTokenUnverifiable)) return userError(215);
      if (errors::Is(claims.error(), auth::jwt::ErrTokenInvalidClaims)) {
        return Unexpected(NewApiUserErrorWithCustomMessage(
            215, "credential request subject_token is invalid: " + claims.error().Message()));
      }
      return Unexpected(claims.error());
    }
    parsedClaims_ = std::move(*claims);
    return Ok();
  }

  static RequestedTokenType derivedRequestedType(const std::string& templateId) {
    if (templateId == "aws") return RequestedTokenType::AwsCredentials;
    if (templateId == "halyard") return RequestedTokenType::ApiKey;
    if (!templateId.empty()) return RequestedTokenType::AccessToken;
    return RequestedTokenType::UnsetRequestedTokenType;
  }

  Status getAssociationForAudience() {
    auto list = store::ListOAuthAssociationsForApp(*store_, appRecord_.Guid);
    if (!list) return internalError(list.error());
    if (list->empty()) return userError(212);
    if (input_.Audience.empty()) {
      if (list->size() != 1) return userError(257);
      association_ = list->front();
      return Ok();
    }
    auto audience = store::GUIDFromString(input_.Audience);
    if (!audience) return internalError(audience.error());
    for (const auto& a : *list) {
      if (a.OAuthIntegrationGuid == *audience) {
        association_ = a;
        return Ok();
      }
    }
    return userError(256);
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> checker_;
  apicontext::ContainsUser user_;
  apicontext::DemandsServerAddress address_;
  Context ctx_ = Context::Background();

  std::shared_ptr<const auth::oauth2::IntegrationRenderer> renderer_;
  std::shared_ptr<PermissionHelper> permissionHelper_;
  std::unique_ptr<CredentialTokenValidatorFactory> validatorFactory_;
  std::unique_ptr<IDTokenValidator> idTokenValidator_;
  std::shared_ptr<CredentialTokenHandlerFactory> handlerFactory_;

  SubjectTokenType subjectTokenType_ = SubjectTokenType::UnrecognizedSubjectTokenType;
  RequestedTokenType requestedTokenType_ = RequestedTokenType::UnsetRequestedTokenType;
  ParsedClaims parsedClaims_;
  store::AppRecord appRecord_;
  std::optional<store::OAuthAssociationRecord> association_;
  inputDTO input_;
};

}  // namespace

Status EnforceValidSubjectTokenTypeAuthTypeCombo(SubjectTokenType subject, AuthType authType) {
  const bool user = subject == SubjectTokenType::UserSessionToken;
  const bool content = subject == SubjectTokenType::ContentSessionToken;
  bool ok = false;
  switch (authType) {
    case AuthType::Viewer:
    case AuthType::VisitorAPIKey:
      ok = user;
      break;
    case AuthType::ServiceAccount:
    case AuthType::GitHubApp:
      ok = content;
      break;
    case AuthType::OpenIDConnectFederation:
    case AuthType::EnvironmentVariables:
    case AuthType::WorkloadIdentity:
      ok = subject != SubjectTokenType::UnrecognizedSubjectTokenType;
      break;
    default:
      ok = false;
  }
  if (!ok) return userError(252);
  return Ok();
}

Status EnforceValidSubjectRequestedTokenTypeCombo(std::string_view templateId, SubjectTokenType subject,
                                                  RequestedTokenType requested) {
  bool ok = false;
  switch (requested) {
    case RequestedTokenType::AccessToken:
      ok = templateId != "aws" && templateId != "halyard";
      break;
    case RequestedTokenType::ApiKey:
      ok = subject == SubjectTokenType::UserSessionToken && templateId == "halyard";
      break;
    case RequestedTokenType::AwsCredentials:
      ok = templateId == "aws";
      break;
    case RequestedTokenType::IDTokenType:
      ok = subject == SubjectTokenType::ContentSessionToken;
      break;
    default:
      ok = false;
  }
  if (ok) return Ok();
  return Unexpected(NewApiUserErrorWithAppendedMessage(
      249, Sprintf("Integration Type: %s, SubjectTokenType: %s, RequestedTokenType: %s", std::string(templateId),
                   String(subject), String(requested))));
}

LayeredEndpointFactory NewCredentialsFactory(std::shared_ptr<store::Store> store,
                                             std::shared_ptr<permissions::PermissionChecker> checker) {
  return router::invoker::LayeredFactoryOf<credentialsEndpoint>(std::move(store), std::move(checker));
}

}  // namespace halyard::api::oauth::credentials::v1
