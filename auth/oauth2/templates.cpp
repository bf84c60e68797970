#include "auth/oauth2/templates.h"

#include <re2/re2.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "api/api_error.h"
#include "auth/oauth2/catalogue.h"
#include "auth/oauth2/visibility/node.h"
#include "keysmith/crypt/crypter.h"
#include "store/oauth_integrations.h"
#include "util/fmt.h"
#include "util/utf8.h"

namespace halyard::auth::oauth2 {

const Error ErrorTemplateNotFound = errors::New("oauth template does not exist");

namespace {

constexpr api::ApiErrorCode kConfigInvalid = 228;
constexpr size_t kMaxFieldBytes = 1024;
constexpr size_t kMaxMultilineFieldBytes = 8096;

Error configInvalid(std::string message) {
  return api::NewApiUserErrorWithCustomMessage(kConfigInvalid, std::move(message));
}

const visibility::Node* visibilityOf(const std::optional<visibility::Node>& n) { return n ? &*n : nullptr; }

// Go's strings.Fields: split at runs of Unicode white space.
std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  while (!text.empty()) {
    util::DecodedRune r = util::DecodeRune(text);
    if (util::IsSpace(r.rune)) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// An absent template renders as the empty text.
Result<std::string> templateRender(const std::shared_ptr<const util::TextTemplate>& t, const ValueMap& configuration) {
  if (!t) return std::string();
  auto out = t->Execute(configuration);
  if (!out) return Unexpected(configInvalid(Sprintf("OAuth template %s render failed: %v", t->Name(), out.error().Message())));
  return out;
}

// The members that may be texts are never left without one: an absent
// template is a fault of the catalogue reported as "Unknown type <nil>".
Result<std::string> templateOrStringRender(const TemplateOrString& m, const ValueMap& configuration) {
  if (const auto* s = std::get_if<std::string>(&m)) return *s;
  const auto& t = std::get<std::shared_ptr<const util::TextTemplate>>(m);
  if (!t) return Unexpected(configInvalid("Unknown type <nil>"));
  return templateRender(t, configuration);
}

Result<bool> boolRender(const std::optional<BoolMember>& m, const ValueMap& configuration) {
  if (!m) return Unexpected(configInvalid("Unknown type <nil>"));
  if (const bool* b = std::get_if<bool>(&*m)) return *b;
  const auto& fn = std::get<BoolOptionRenderFn>(*m);
  if (!fn) return Unexpected(configInvalid("Unknown type <nil>"));
  return fn(configuration);
}

Result<int64_t> intRender(const IntMember& m, const ValueMap& configuration) {
  if (const int64_t* n = std::get_if<int64_t>(&m)) return *n;
  const auto& fn = std::get<IntFieldRenderFn>(m);
  if (!fn) return Unexpected(configInvalid("Unknown type <nil>"));
  return fn(configuration);
}

// Renders an optional member into out; a failure is wrapped in message.
Status renderOptional(const std::shared_ptr<const util::TextTemplate>& t, const ValueMap& configuration,
                      std::string_view message, std::string& out) {
  if (!t) return Ok();
  auto r = templateRender(t, configuration);
  if (!r) return Unexpected(configInvalid(Sprintf(message, r.error().Message())));
  out = std::move(*r);
  return Ok();
}

// Each present secret field, which must be a text, replaced by seal or open.
template <class Fn>
Result<ValueMap> replaceSecrets(const std::vector<OAuthTemplateField>& fields, ValueMap out, const Fn& replace) {
  for (const auto& f : fields) {
    if (!f.Secret) continue;
    auto it = out.find(f.Name);
    if (it == out.end()) continue;
    if (it->second.kind() != Value::Kind::String) {
      return Unexpected(configInvalid(Sprintf("The config key %s must have type string", f.Name)));
    }
    HY_TRY_ASSIGN(std::string replaced, replace(it->second.AsString()));
    it->second = Value(std::move(replaced));
  }
  return out;
}

}  // namespace

Status ValidateOptionValue(const OAuthTemplateOption& option, const Value& value) {
  switch (option.Type) {
    case OAuthTemplateOptionType::Bool:
      if (value.kind() != Value::Kind::Bool) {
        return Unexpected(configInvalid(Sprintf("The config key %s must have type bool", option.Name)));
      }
      return Ok();
    case OAuthTemplateOptionType::Select: {
      if (value.kind() != Value::Kind::String) {
        return Unexpected(configInvalid(Sprintf("The config key %s must have type string", option.Name)));
      }
      if (std::find(option.Values.begin(), option.Values.end(), value.AsString()) != option.Values.end()) return Ok();
      std::string joined;
      for (const std::string& v : option.Values) joined += (joined.empty() ? "" : ", ") + v;
      return Unexpected(configInvalid(Sprintf("The config key %s must be one of (%s)", option.Name, joined)));
    }
  }
  return Ok();
}

Status ValidateFieldValue(const OAuthTemplateField& field, const Value& value) {
  if (value.kind() != Value::Kind::String) {
    return Unexpected(configInvalid(Sprintf("The config key %s must have type string", field.Name)));
  }
  const std::string& text = value.AsString();
  size_t limit = kMaxMultilineFieldBytes;
  if (!field.Multiline) {
    if (text.find_first_of("\n\r\f") != std::string::npos) {
      return Unexpected(configInvalid(Sprintf("The config key %s contains invalid data", field.Name)));
    }
    limit = kMaxFieldBytes;
  }
  if (text.size() > limit) {
    return Unexpected(configInvalid(Sprintf("The config key %s exceeds maximum length of %d characters", field.Name, limit)));
  }
  if (field.Validation && !re2::RE2::PartialMatch(text, *field.Validation)) {
    return Unexpected(configInvalid(Sprintf("The config key %s contains invalid data", field.Name)));
  }
  return Ok();
}

const OAuthTemplateField* OAuthTemplate::field(std::string_view name) const {
  for (const auto& f : Fields) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

const OAuthTemplateOption* OAuthTemplate::option(std::string_view name) const {
  for (const auto& o : Options) {
    if (o.Name == name) return &o;
  }
  return nullptr;
}

Status OAuthTemplate::ValidateConfig(const ValueMap& configuration) const {
  auto missing = [&](const std::string& name, const std::optional<visibility::Node>& vis) -> Status {
    if (!configuration.contains(name) && visibility::Evaluate(visibilityOf(vis), configuration)) {
      return Unexpected(configInvalid(Sprintf("The config key %s is missing", name)));
    }
    return Ok();
  };
  for (const auto& o : Options) HY_TRY(missing(o.Name, o.VisibilityExpression));
  for (const auto& f : Fields) HY_TRY(missing(f.Name, f.VisibilityExpression));
  // ValueMap is ordered by key, which is the byte order the check walks.
  for (const auto& [key, value] : configuration) {
    if (value.IsNil()) continue;
    if (const OAuthTemplateOption* o = option(key)) {
      if (!visibility::Evaluate(visibilityOf(o->VisibilityExpression), configuration)) {
        return Unexpected(configInvalid(Sprintf("The config key %s must not be provided", key)));
      }
      HY_TRY(ValidateOptionValue(*o, value));
    } else if (const OAuthTemplateField* f = field(key)) {
      if (!visibility::Evaluate(visibilityOf(f->VisibilityExpression), configuration)) {
        return Unexpected(configInvalid(Sprintf("The config key %s must not be provided", key)));
      }
      HY_TRY(ValidateFieldValue(*f, value));
    } else {
      return Unexpected(configInvalid(Sprintf("The config key %s is not valid for this template", key)));
    }
  }
  return Ok();
}

Result<ValueMap> OAuthTemplate::EncryptSecretsAndStripRedundant(const ValueMap& configuration,
                                                                const keysmith::crypt::Encrypter& encrypter) const {
  ValueMap out;
  for (const auto& [key, value] : configuration) {
    if (!value.IsNil()) out.emplace(key, value);
  }
  return replaceSecrets(Fields, std::move(out), [&](const std::string& v) { return encrypter.Encrypt(v); });
}

Result<ValueMap> OAuthTemplate::DecryptSecrets(const ValueMap& configuration,
                                               const keysmith::crypt::Decrypter& decrypter) const {
  return replaceSecrets(Fields, configuration, [&](const std::string& v) { return decrypter.Decrypt(v); });
}

ValueMap OAuthTemplate::HideSecrets(const ValueMap& configuration) const {
  ValueMap out = configuration;
  for (const auto& f : Fields) {
    if (f.Secret) out.erase(f.Name);
  }
  return out;
}

ValueMap OAuthTemplate::InjectDefaults(const ValueMap& configuration) const {
  ValueMap working = configuration;
  for (const auto& o : Options) {
    if (o.Default && !working.contains(o.Name)) working.emplace(o.Name, *o.Default);
  }
  for (const auto& f : Fields) {
    if (!f.Default.empty() && !working.contains(f.Name)) working.emplace(f.Name, Value(f.Default));
  }
  ValueMap result = working;
  for (const auto& o : Options) {
    if (o.Default && result.contains(o.Name) &&
        !visibility::Evaluate(visibilityOf(o.VisibilityExpression), working)) {
      result.erase(o.Name);
    }
  }
  for (const auto& f : Fields) {
    if (!f.Default.empty() && result.contains(f.Name) &&
        !visibility::Evaluate(visibilityOf(f.VisibilityExpression), working)) {
      result.erase(f.Name);
    }
  }
  return result;
}

std::map<std::string, bool> OAuthTemplate::ConfigFieldsChanged(const ValueMap& oldConfig,
                                                               const ValueMap& newConfig) const {
  std::map<std::string, bool> out;
  for (const auto& f : Fields) {
    auto o = oldConfig.find(f.Name);
    auto n = newConfig.find(f.Name);
    const bool inOld = o != oldConfig.end(), inNew = n != newConfig.end();
    if (!inOld && !inNew) continue;
    out[f.Name] = inOld != inNew || !visibility::SameKindAndEqual(o->second, n->second);
  }
  return out;
}

std::vector<std::string> OAuthTemplate::GetEnvironmentVariableNames() const {
  std::vector<std::string> names;
  for (const auto& [name, t] : Env) names.push_back(name);
  return names;
}

Result<oauth2::AuthType> OAuthTemplate::GetAuthType(const ValueMap& configuration) const {
  HY_TRY_ASSIGN(std::string name, templateOrStringRender(AuthType, InjectDefaults(configuration)));
  return AuthTypeFromString(name);
}

Result<OAuthTemplateRender> OAuthTemplate::Render(const ValueMap& configuration,
                                                  const keysmith::crypt::Decrypter& decrypter) const {
  HY_TRY_ASSIGN(ValueMap plain, DecryptSecrets(configuration, decrypter));
  return RenderDecrypted(InjectDefaults(plain));
}

Result<OAuthTemplateRender> OAuthTemplate::RenderDecrypted(const ValueMap& configuration) const {
  OAuthTemplateRender r;
  auto type = GetAuthType(configuration);
  if (!type) return Unexpected(configInvalid(Sprintf("OAuth template failed to parse auth type: %s", type.error().Message())));
  r.Type = *type;
  HY_TRY_ASSIGN(r.ClientID, templateRender(ClientID, configuration));
  HY_TRY_ASSIGN(r.ClientSecret, templateRender(ClientSecret, configuration));
  HY_TRY_ASSIGN(r.AuthorizationURI, templateRender(AuthorizationURI, configuration));
  HY_TRY_ASSIGN(r.TokenURI, templateRender(TokenURI, configuration));
  HY_TRY_ASSIGN(std::string method,
                templateOrStringRender(TokenEndpointAuthMethod, configuration));
  auto parsedMethod = OAuthIntegrationTokenEndpointAuthMethodFromString(method);
  if (!parsedMethod) return Unexpected(configInvalid(Sprintf("OAuth template failed to parse auth method: %v", method)));
  r.TokenEndpointAuthMethod = *parsedMethod;
  HY_TRY_ASSIGN(std::string scopes, templateOrStringRender(Scopes, configuration));
  if (r.Type == oauth2::AuthType::Viewer) {
    HY_TRY_ASSIGN(r.UsePKCE, boolRender(UsePKCE, configuration));
  }
  HY_TRY(renderOptional(AwsRoleArn, configuration, "OAuth template failed to parse role ARN: %s",
                        r.AwsRoleArn));
  HY_TRY(renderOptional(AwsStsRegion, configuration, "OAuth template failed to parse STS Region: %s",
                        r.AwsStsRegion));
  if (AwsSessionDuration) {
    auto d = intRender(*AwsSessionDuration, configuration);
    if (!d) {
      return Unexpected(
          configInvalid(Sprintf("OAuth template failed to parse session duration: %s", d.error().Message())));
    }
    r.AwsSessionDuration = *d;
  }
  HY_TRY(renderOptional(Issuer, configuration, "OAuth template failed to parse issuer: %s", r.Issuer));
  HY_TRY(renderOptional(Audience, configuration, "OAuth template failed to parse audience: %s", r.Audience));
  HY_TRY(renderOptional(Subject, configuration, "OAuth template failed to parse subject: %s", r.Subject));
  HY_TRY(renderOptional(MatchClaim, configuration, "OAuth template failed to parse match_claim: %s",
                        r.MatchClaim));
  for (const auto& [name, t] : Env) {
    auto value = templateRender(t, configuration);
    if (!value) {
      return Unexpected(configInvalid(
          Sprintf("OAuth template failed to render environment variable %s: %s", name, value.error().Message())));
    }
    if (!value->empty()) r.Env.emplace(name, std::move(*value));
  }
  HY_TRY(renderOptional(PrivateKey, configuration, "OAuth template failed to parse private key: %s",
                        r.PrivateKey));
  std::string repositories;
  HY_TRY(renderOptional(GitHubAppRepositories, configuration,
                        "OAuth template failed to parse GitHub App repositories: %s", repositories));
  r.GitHubAppRepositories = splitFields(repositories);
  std::string permissions;
  HY_TRY(renderOptional(GitHubAppPermissions, configuration,
                        "OAuth template failed to parse GitHub App permissions: %s", permissions));
  for (const std::string& word : splitFields(permissions)) {
    size_t colon = word.find(':');
    if (colon == std::string::npos) {
      return Unexpected(configInvalid(
          Sprintf("Invalid GitHub App permission format %q: expected name:value (e.g., contents:read)", word)));
    }
    r.GitHubAppPermissions[word.substr(0, colon)] = word.substr(colon + 1);
  }
  r.Scopes = splitFields(scopes);
  return r;
}

store::OAuthIntegrationRecord SanitizeOAuthIntegrationRecord(const store::OAuthIntegrationRecord& record) {
  store::OAuthIntegrationRecord out = record;
  out.Config = store::JSONMapStringToInterface{};
  return out;
}

namespace {

class listStore final : public OAuthTemplateStore {
 public:
  explicit listStore(std::vector<std::shared_ptr<const OAuthTemplate>> templates) : templates_(std::move(templates)) {}

  Result<std::shared_ptr<const OAuthTemplate>> GetOAuthTemplate(std::string_view id) const override {
    for (const auto& t : templates_) {
      if (t->Id == id) return t;
    }
    return Unexpected(ErrorTemplateNotFound);
  }

  const std::vector<std::shared_ptr<const OAuthTemplate>>& ListAllOAuthTemplates() const override {
    return templates_;
  }

 private:
  std::vector<std::shared_ptr<const OAuthTemplate>> templates_;
};

}  // namespace

std::shared_ptr<const OAuthTemplateStore> NewOAuthTemplateStore(
    std::vector<std::shared_ptr<const OAuthTemplate>> templates) {
  return std::make_shared<listStore>(std::move(templates));
}

std::shared_ptr<const OAuthTemplateStore> BuiltInOAuthTemplateStore() {
  static const std::shared_ptr<const OAuthTemplateStore> store = NewOAuthTemplateStore(BuildCatalogue());
  return store;
}

}  // namespace halyard::auth::oauth2
