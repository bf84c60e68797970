// Integration templates: the catalogue that turns a stored integration's
// configuration into the values clients and content processes use. The
// catalogue is read-only after start-up.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oauth2/auth_type.h"
#include "store/json_columns.h"
#include "util/errors.h"

namespace halyard::keysmith::crypt {
class Decrypter;
}

namespace halyard::auth::oauth2 {

// One integration rendered for use; members stay empty unless rendered.
struct OAuthTemplateRender {
  AuthType Type = AuthType::Unrecognized;
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthorizationURI;
  std::string TokenURI;
  std::string TokenEndpointAuthMethod;
  std::vector<std::string> Scopes;
  bool UsePKCE = false;
  std::string AwsRoleArn;
  std::string AwsStsRegion;
  int64_t AwsSessionDuration = 0;
  std::string Issuer;
  std::string Audience;
  std::string Subject;
  std::string MatchClaim;
  // The variables the integration defines for content.
  std::map<std::string, std::string> Env;
  std::string PrivateKey;
  std::vector<std::string> GitHubAppRepositories;
  std::map<std::string, std::string> GitHubAppPermissions;
};

class OAuthTemplate {
 public:
  virtual ~OAuthTemplate() = default;
  virtual const std::string& Id() const = 0;
  // Renders a stored configuration, its secrets still sealed.
  [[nodiscard]] virtual Result<OAuthTemplateRender> Render(const store::JSONMapStringToInterface& config,
                                                           const keysmith::crypt::Decrypter& decrypter) const = 0;
};

// "oauth template does not exist".
extern const Error ErrorTemplateNotFound;

class OAuthTemplateStore {
 public:
  virtual ~OAuthTemplateStore() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<const OAuthTemplate>> GetOAuthTemplate(std::string_view id) const = 0;
  virtual std::vector<std::shared_ptr<const OAuthTemplate>> ListAllOAuthTemplates() const = 0;
};

// A store serving the given templates by identifier; the server's own is
// made from its built-in catalogue, which holds no templates in this build.
std::shared_ptr<const OAuthTemplateStore> NewOAuthTemplateStore(
    std::vector<std::shared_ptr<const OAuthTemplate>> templates);
std::shared_ptr<const OAuthTemplateStore> BuiltInOAuthTemplateStore();

}  // namespace halyard::auth::oauth2
