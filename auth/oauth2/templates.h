// Integration templates: one kind of outside service, the settings an
// administrator gives for it, and the operations that check, seal, hide,
// default and render an integration's configuration against it. Templates
// are built once with the catalogue and are read-only afterwards; every
// operation returns new maps and leaves its input unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oauth2/auth_type.h"
#include "auth/oauth2/template_model.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::keysmith::crypt {
class Decrypter;
class Encrypter;
}  // namespace halyard::keysmith::crypt
namespace halyard::store {
struct OAuthIntegrationRecord;
}

namespace halyard::auth::oauth2 {

// One integration rendered for use; members stay empty unless rendered.
struct OAuthTemplateRender {
  AuthType Type = AuthType::Unrecognized;
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthorizationURI;
  std::string TokenURI;
  OAuthIntegrationTokenEndpointAuthMethod TokenEndpointAuthMethod = OAuthIntegrationTokenEndpointAuthMethod::Unset;
  std::vector<std::string> Scopes;
  bool UsePKCE = false;
  std::string AwsRoleArn;
  std::string AwsStsRegion;
  int64_t AwsSessionDuration = 0;
  std::string Issuer;
  std::string Audience;
  std::string Subject;
  std::string MatchClaim;
  // The variables the integration defines for content; only non-empty ones.
  std::map<std::string, std::string> Env;
  std::string PrivateKey;
  std::vector<std::string> GitHubAppRepositories;
  // Permission name to level.
  std::map<std::string, std::string> GitHubAppPermissions;
};

class OAuthTemplate {
 public:
  std::string Id;
  std::string Name;
  // An HTML fragment shown to administrators.
  std::string Description;
  std::vector<OAuthTemplateSection> Sections;
  std::vector<OAuthTemplateOption> Options;
  std::vector<OAuthTemplateField> Fields;
  // Renders to an auth type's name.
  TemplateOrString AuthType;
  // Null renders as the empty text.
  std::shared_ptr<const util::TextTemplate> ClientID, ClientSecret, AuthorizationURI, TokenURI;
  // Renders to a token endpoint auth method name or "".
  TemplateOrString TokenEndpointAuthMethod;
  // Renders to white-space-separated scopes.
  TemplateOrString Scopes;
  // Read only for the Viewer auth type.
  std::optional<BoolMember> UsePKCE;
  std::shared_ptr<const util::TextTemplate> AwsRoleArn, AwsStsRegion;
  std::optional<IntMember> AwsSessionDuration;
  std::shared_ptr<const util::TextTemplate> Issuer, Audience, Subject, MatchClaim;
  // Variable name to its template.
  std::map<std::string, std::shared_ptr<const util::TextTemplate>> Env;
  std::shared_ptr<const util::TextTemplate> PrivateKey, GitHubAppRepositories, GitHubAppPermissions;

  // The first problem of a configuration in clear as ApiError 228: a missing
  // key (options, then fields, in order), then the present non-null keys in
  // sorted order (not applicable, not valid for this template, or a bad value).
  [[nodiscard]] Status ValidateConfig(const ValueMap& configuration) const;
  // Null entries dropped and secret fields sealed; a secret that is not a
  // text is ApiError 228, encryption errors pass unchanged.
  [[nodiscard]] Result<ValueMap> EncryptSecretsAndStripRedundant(const ValueMap& configuration,
                                                                 const keysmith::crypt::Encrypter& encrypter) const;
  // Secret fields in clear; a present secret that is not a text (null too) is
  // ApiError 228, decryption errors pass unchanged.
  [[nodiscard]] Result<ValueMap> DecryptSecrets(const ValueMap& configuration,
                                                const keysmith::crypt::Decrypter& decrypter) const;
  // Without the secret fields.
  ValueMap HideSecrets(const ValueMap& configuration) const;
  // Defaults of absent options and fields added, then the defaulted entries
  // whose visibility is false against the defaulted map removed.
  ValueMap InjectDefaults(const ValueMap& configuration) const;
  // For each field in either configuration: whether it differs (presence,
  // kind or value). Options are not compared.
  std::map<std::string, bool> ConfigFieldsChanged(const ValueMap& oldConfig, const ValueMap& newConfig) const;
  // The names of Env, sorted.
  std::vector<std::string> GetEnvironmentVariableNames() const;
  // The rendered auth type of the defaulted configuration; a render error or
  // "Unknown AuthType %s".
  [[nodiscard]] Result<oauth2::AuthType> GetAuthType(const ValueMap& configuration) const;
  // A stored configuration decrypted, defaulted and rendered.
  [[nodiscard]] Result<OAuthTemplateRender> Render(const ValueMap& configuration,
                                                   const keysmith::crypt::Decrypter& decrypter) const;
  // A configuration already in clear and defaulted; failures are ApiError 228
  // naming the member.
  [[nodiscard]] Result<OAuthTemplateRender> RenderDecrypted(const ValueMap& configuration) const;

 private:
  const OAuthTemplateField* field(std::string_view name) const;
  const OAuthTemplateOption* option(std::string_view name) const;
};

// A value checked against one option or field; ApiError 228 naming it.
[[nodiscard]] Status ValidateOptionValue(const OAuthTemplateOption& option, const Value& value);
[[nodiscard]] Status ValidateFieldValue(const OAuthTemplateField& field, const Value& value);

// A copy of the record with its configuration left out, for answers and logs.
store::OAuthIntegrationRecord SanitizeOAuthIntegrationRecord(const store::OAuthIntegrationRecord& record);

// "oauth template does not exist".
extern const Error ErrorTemplateNotFound;

class OAuthTemplateStore {
 public:
  virtual ~OAuthTemplateStore() = default;
  // The template whose id is exactly id; ErrorTemplateNotFound otherwise.
  [[nodiscard]] virtual Result<std::shared_ptr<const OAuthTemplate>> GetOAuthTemplate(std::string_view id) const = 0;
  // Every template in catalogue order.
  virtual const std::vector<std::shared_ptr<const OAuthTemplate>>& ListAllOAuthTemplates() const = 0;
};

// A store serving the given templates in their order.
std::shared_ptr<const OAuthTemplateStore> NewOAuthTemplateStore(
    std::vector<std::shared_ptr<const OAuthTemplate>> templates);
// The server's store over the built-in catalogue.
std::shared_ptr<const OAuthTemplateStore> BuiltInOAuthTemplateStore();

}  // namespace halyard::auth::oauth2
