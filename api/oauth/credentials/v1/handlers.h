// The credential handlers: once an exchange is validated, the one handler
// its subject and requested token types pick makes the credential (an
// outside access token, an API key of this server, AWS credentials or a
// workload-identity token). The verification endpoint uses them too.
#pragma once

#include <memory>
#include <string>

#include "api/api_result.h"
#include "api/oauth/credentials/v1/subject_tokens.h"
#include "api/oauth/credentials/v1/vocabulary.h"
#include "store/guid.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::auth::aws {
class AwsStsClientCreator;
}
namespace halyard::auth::jwt {
class ContentSessionTokenCreator;
}
namespace halyard::auth::oauth2 {
class IntegrationRenderer;
class OAuthClientCreator;
}  // namespace halyard::auth::oauth2
namespace halyard::keysmith::crypt {
class Encrypter;
}
namespace halyard::store {
class Store;
}

namespace halyard::api::oauth::credentials::v1 {

class CredentialTokenHandler {
 public:
  virtual ~CredentialTokenHandler() = default;
  // 200 with the exchange's answer, or the error with status 400 (the
  // error's own status is what is sent).
  virtual ApiResult Handle(const Context& ctx) = 0;
};

class CredentialTokenHandlerFactory {
 public:
  virtual ~CredentialTokenHandlerFactory() = default;
  // API error 250 naming both types for a pair no handler serves; an
  // internal failure when a content-session access-token request's
  // integration cannot be rendered.
  [[nodiscard]] virtual Result<std::unique_ptr<CredentialTokenHandler>> Handler(
      const std::string& subjectToken, SubjectTokenType subjectType, RequestedTokenType requestedType,
      const ParsedClaims& claims, const store::GUID& integrationGuid) = 0;
};

std::shared_ptr<CredentialTokenHandlerFactory> newCredentialTokenHandlerFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<const auth::oauth2::OAuthClientCreator> clientCreator,
    std::shared_ptr<const keysmith::crypt::Encrypter> encrypter,
    std::shared_ptr<const auth::aws::AwsStsClientCreator> stsClientCreator,
    std::shared_ptr<const auth::oauth2::IntegrationRenderer> renderer,
    std::shared_ptr<auth::jwt::ContentSessionTokenCreator> contentSessionTokenCreator);

// The collaborators of one request over the configuration in use: the
// integration renderer over the server key, the content-session token
// creator over Server.Address and this process's signing key, and the
// handler factory over both. Fails without a server key.
struct RequestHandlers {
  std::shared_ptr<const auth::oauth2::IntegrationRenderer> renderer;
  std::shared_ptr<auth::jwt::ContentSessionTokenCreator> tokenCreator;
  std::shared_ptr<CredentialTokenHandlerFactory> factory;
};
[[nodiscard]] Result<RequestHandlers> NewRequestHandlers(std::shared_ptr<store::Store> store);

// The lifetime of every workload-identity token.
inline constexpr int64_t kWorkloadTokenSeconds = 3600;

}  // namespace halyard::api::oauth::credentials::v1
