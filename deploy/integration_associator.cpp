/*
 * Picks stored OAuth integrations for the requests in a manifest and adds them to the associations
 * of a piece of content. Associate lists the integrations once, resolves each request through
 * match and integrationMatches, and then applies the auth-type rule and, if switched on, the
 * permission check. The only write comes last, so an error in an earlier step leaves the stored
 * associations as they were. Failures travel back as error values, many of them pairing one of the
 * fixed errors below with its cause. The factories at the end hide the concrete class behind the
 * interface.
 */
#include "deploy/integration_associator.h"

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "api/oauth/permissions/permissions.h"
#include "auth/authroles/auth_role.h"
#include "auth/oauth2/auth_type.h"
#include "config/configuration.h"
#include "store/apps.h"
#include "util/fmt.h"
#include "util/json.h"

namespace halyard::deploy {

// These are compared by identity through errors::Is, so code that returns them wraps them rather
// than copying their text. The extern declarations in the header give the constants external
// linkage; a namespace-scope const is otherwise private to its source file.
const Error oAuthIntegrationListFailedErr = errors::New("An error occurred while listing the OAuth integrations");
const Error oAuthAssociationListFailedErr = errors::New("An error occurred while listing the OAuth associations");
const Error oAuthAssociationAddFailedErr = errors::New("An error occurred while updating the OAuth associations");
const Error oAuthTemplateRetrievalFailedErr = errors::New("An error occurred while retrieving the OAuth template");
const Error oAuthAuthTypeRetrievalFailedErr = errors::New("An error occurred while retrieving the OAuth auth type");
const Error oAuthInvalidNamePatternErr = errors::New("Invalid integration name pattern");
const Error oAuthInvalidDescPatternErr = errors::New("Invalid integration description pattern");

namespace {

namespace helpers = api::oauth::associations::helpers;

// Both identities can be tested for; the text is the fixed one, a newline
// and the cause's.
Error joined(const Error& fixed, const Error& cause) { return Errorf("%w\n%w", fixed, cause); }

bool numeric(const Value& v) {
  return v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Uint || v.kind() == Value::Kind::Float;
}

// Call only after numeric() has accepted the value, because the default branch reads whatever is
// left as a float.
double number(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return static_cast<double>(v.AsInt());
    case Value::Kind::Uint:
      return static_cast<double>(v.AsUint());
    default:
      return v.AsFloat();
  }
}

// Same JSON kind and value; numbers by value. Lists compare element by
// element and objects key by key, so nested values decide without failing.
bool sameValue(const Value& a, const Value& b) {
  // Settled before the kinds are compared, so an integer 2 equals a float 2.0. A number against a
  // string is false here, since both sides must be numeric.
  if (numeric(a) || numeric(b)) return numeric(a) && numeric(b) && number(a) == number(b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Nil:
      return true;
    case Value::Kind::Bool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::String:
    case Value::Kind::Bytes:
      return a.AsString() == b.AsString();
    case Value::Kind::List: {
      const ValueList& x = a.AsList();
      const ValueList& y = b.AsList();
      // Equal lengths are what make y[i] valid in the loop below.
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!sameValue(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::Map: {
      const ValueMap& x = a.AsMap();
      const ValueMap& y = b.AsMap();
      // With equal sizes, finding each key of x in y is enough to show that the key sets are the
      // same; no second pass over y is needed.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        auto it = y.find(k);
        if (it == y.end() || !sameValue(v, it->second)) return false;
      }
      return true;
    }
    default:
      // A kind without a case above equals nothing, not even a value of its own kind.
      return false;
  }
}

// The request with its non-empty fields, in the manifest's key order.
std::string requestJson(const manifest::IntegrationRequest& r) {
  std::string out = "{";
  // Takes a value that is already JSON, with an empty string meaning the field is left out.
  // Anything beyond the opening brace means an earlier field was written, so a comma is due: a
  // name and a type give {"name":"lake","type":"viewer"}.
  auto add = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    if (out.size() > 1) out += ",";
    out += util::JSONQuote(key) + ":" + value;
  };
  // Quoting an empty string would give two quote characters, which add would not see as empty, so
  // emptiness is tested first.
  auto text = [](const std::string& s) { return s.empty() ? std::string() : util::JSONQuote(s); };
  add("guid", text(r.Guid));
  add("name", text(r.Name));
  add("description", text(r.Description));
  add("auth_type", text(r.AuthType));
  add("type", text(r.Type));
  add("config", r.Config.empty() ? std::string() : util::ValueToJSON(Value(r.Config)));
  return out + "}";
}

// A NULL column is searched as an empty string: the pattern "main" does not fit it, while "^$"
// does. A pattern that fails to compile is logged and returned as an error joined to the given
// fixed one, so it is not mistaken for a plain mismatch.
Result<bool> patternMatches(zqlog::Logger& logger, std::string_view pattern, const store::NullString& value,
                            std::string_view what, const Error& fixed) {
  auto m = regexMatch(pattern, value.Valid ? std::string_view(value.String) : std::string_view());
  if (!m) {
    logger.Errorf(std::string("Error compiling integration ") + std::string(what) + " regex '%s': %s",
                  std::string(pattern), m.error().Message());
    return Unexpected(joined(fixed, m.error()));
  }
  return *m;
}

class integrationAssociator final : public IntegrationAssociator {
 public:
  integrationAssociator(std::shared_ptr<const auth::oauth2::OAuthTemplateStore> tstore,
                        std::shared_ptr<store::Store> cstore, std::shared_ptr<zqlog::Logger> logger,
                        std::shared_ptr<const helpers::AuthTypeEnforcer> authTypeEnforcer)
      : tstore_(std::move(tstore)),
        cstore_(std::move(cstore)),
        logger_(std::move(logger)),
        authTypeEnforcer_(std::move(authTypeEnforcer)) {}

  // Requests are resolved in order and the first failure ends the call. With lake already
  // associated and two requests that both resolve to warehouse, matching holds warehouse twice,
  // and the set written at the end is lake and warehouse, once each.
  Status Associate(const store::UserRecord& user, const store::GUID& contentGuid,
                   const std::vector<manifest::IntegrationRequest>& requests) override {
    // Loaded once, so all requests are matched against the same list.
    auto integrations = store::ListAllOAuthIntegrations(*cstore_);
    if (!integrations) {
      logger_->Errorf("Error listing OAuth integrations: %s", integrations.error().Message());
      return Unexpected(joined(oAuthIntegrationListFailedErr, integrations.error()));
    }
    const std::set<std::string> secrets = secretKeys();
    std::vector<store::GUID> matching;
    for (const manifest::IntegrationRequest& request : requests) {
      HY_TRY_ASSIGN(store::GUID guid, match(request, *integrations, secrets));
      matching.push_back(guid);
    }
    HY_TRY_ASSIGN(store::AppRecord app, store::GetAppByGuid(*cstore_, contentGuid));
    // The enforcer receives the whole matching list, including integrations the content already
    // has.
    HY_TRY(authTypeEnforcer_->Enforce(app, matching));

    auto current = store::ListOAuthAssociationsForApp(*cstore_, contentGuid);
    if (!current) {
      logger_->Errorf("Error listing OAuth Associations for app: %s", current.error().Message());
      return Unexpected(joined(oAuthAssociationListFailedErr, current.error()));
    }
    // A set, because two requests may resolve to the same integration and the content may already
    // have it.
    std::set<store::GUID> all;
    for (const auto& a : *current) all.insert(a.OAuthIntegrationGuid);

    auto cfg = config::Config();
    if (cfg && cfg->EarlyAccess.IntegrationACL) {
      // Must be worked out before matching is merged into the set below; afterwards nothing would
      // count as new.
      std::vector<store::GUID> fresh;
      for (const auto& g : matching) {
        if (!all.contains(g)) fresh.push_back(g);
      }
      // When there is nothing new the user's role is not even parsed, so repeating a deployment
      // does not depend on the current permissions of the user.
      if (!fresh.empty()) HY_TRY(checkPermission(user, fresh));
    }

    all.insert(matching.begin(), matching.end());
    // The update replaces the stored list, so the existing associations have to be in the set or
    // they would be dropped.
    Status s = store::UpdateOAuthAssociationsForApp(*cstore_, contentGuid, {all.begin(), all.end()});
    if (!s) {
      logger_->Errorf("Error updating OAuth associations for app %s: %s", contentGuid.String(), s.error().Message());
      return Unexpected(joined(oAuthAssociationAddFailedErr, s.error()));
    }
    return Ok();
  }

 private:
  // The fields any template keeps secret: a request may not name one, or
  // deployments could probe a stored secret value by value.
  std::set<std::string> secretKeys() const {
    // Refused even when no template declares a field of this name. Names from all templates are
    // pooled, so a field that is secret in one template is barred in requests aimed at another.
    std::set<std::string> keys{"client_secret"};
    for (const auto& t : tstore_->ListAllOAuthTemplates()) {
      for (const auth::oauth2::OAuthTemplateField& f : t->Fields) {
        if (f.Secret) keys.insert(f.Name);
      }
    }
    return keys;
  }

  Result<store::GUID> match(const manifest::IntegrationRequest& request,
                            const std::vector<store::OAuthIntegrationRecord>& integrations,
                            const std::set<std::string>& secrets) {
    // Runs before any integration is looked at, so a barred key fails the request whether or not
    // something would have fitted.
    for (const auto& [key, value] : request.Config) {
      if (!secrets.contains(key)) continue;
      const std::string text = Sprintf("Matching on %s in Config is not allowed", key);
      logger_->Errorf("%s", text);
      return Unexpected(errors::New(text));
    }
    for (const store::OAuthIntegrationRecord& integration : integrations) {
      // An error ends the search at once, even if a later integration would fit; only a plain
      // false moves on to the next.
      HY_TRY_ASSIGN(bool fits, integrationMatches(*tstore_, *logger_, request, integration));
      if (fits) return integration.Guid;
    }
    const std::string json = requestJson(request);
    logger_->Errorf("Invalid integration request: %s", json);
    return Unexpected(Errorf("No matching integration found for request: %s", json));
  }

  // Returns the status of the permission call unchanged. Only a denial is logged here; other
  // failures go to the caller without a log line from this method.
  Status checkPermission(const store::UserRecord& user, const std::vector<store::GUID>& fresh) {
    auto role = auth::authroles::AuthRoleFromString(user.UserRole);
    if (!role) {
      logger_->Errorf("Error parsing user role: %s", user.UserRole);
      return Unexpected(role.error());
    }
    Status s = api::oauth::permissions::CheckUserHasPermissionForOAuthIntegrations(*cstore_, *role, fresh, user);
    if (!s && errors::Is(s.error(), api::oauth::permissions::ErrOAuthIntegrationPermissionDenied)) {
      logger_->Errorf("%s", s.error().Message());
    }
    return s;
  }

  std::shared_ptr<const auth::oauth2::OAuthTemplateStore> tstore_;
  std::shared_ptr<store::Store> cstore_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<const helpers::AuthTypeEnforcer> authTypeEnforcer_;
};

}  // namespace

Result<bool> regexMatch(std::string_view pattern, std::string_view value) {
  if (pattern.empty()) return true;
  RE2::Options options;
  // Compilation errors are returned to the caller, so RE2 need not write its own log line as well.
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return Unexpected(errors::New(re.error()));
  return RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), re);
}

// Each criterion left empty in the request is skipped, and the rest must all hold.
Result<bool> integrationMatches(const auth::oauth2::OAuthTemplateStore& templates, zqlog::Logger& logger,
                                const manifest::IntegrationRequest& request,
                                const store::OAuthIntegrationRecord& integration) {
  // Comes before the template lookup, so a request for another type passes over an integration
  // whose template cannot be found instead of failing on it.
  if (!request.Type.empty() && request.Type != integration.Template) return false;
  auto tmpl = templates.GetOAuthTemplate(integration.Template);
  if (!tmpl) return Unexpected(joined(oAuthTemplateRetrievalFailedErr, tmpl.error()));
  // An integration without a config is treated as having an empty one, so it can still fit a
  // request that asks for no config keys.
  const ValueMap config = integration.Config.Map.value_or(ValueMap{});
  auto authType = (*tmpl)->GetAuthType(config);
  if (!authType) return Unexpected(joined(oAuthAuthTypeRetrievalFailedErr, authType.error()));
  // An exact comparison: "viewer" does not fit "Viewer".
  if (!request.AuthType.empty() && request.AuthType != auth::oauth2::AuthTypeName(*authType)) return false;
  HY_TRY_ASSIGN(bool name, patternMatches(logger, request.Name, integration.Name, "name", oAuthInvalidNamePatternErr));
  if (!name) return false;
  HY_TRY_ASSIGN(bool desc, patternMatches(logger, request.Description, integration.Description, "description",
                                          oAuthInvalidDescPatternErr));
  if (!desc) return false;
  if (!request.Guid.empty() && request.Guid != integration.Guid.String()) return false;
  // The request needs to name only some of the keys. Asking for region 2 fits a config with region
  // 2.0 and tier "gold", whereas a key the integration lacks rules it out.
  for (const auto& [key, want] : request.Config) {
    auto it = config.find(key);
    if (it == config.end() || !sameValue(want, it->second)) return false;
  }
  return true;
}

std::shared_ptr<IntegrationAssociator> NewIntegrationAssociator(
    std::shared_ptr<const auth::oauth2::OAuthTemplateStore> tstore, std::shared_ptr<store::Store> cstore,
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const helpers::AuthTypeEnforcer> authTypeEnforcer) {
  return std::make_shared<integrationAssociator>(std::move(tstore), std::move(cstore), std::move(logger),
                                                 std::move(authTypeEnforcer));
}

std::shared_ptr<IntegrationAssociator> NewServerIntegrationAssociator(std::shared_ptr<store::Store> cstore,
                                                                      std::shared_ptr<zqlog::Logger> logger) {
  auto templates = auth::oauth2::BuiltInOAuthTemplateStore();
  // The renderer gets copies of both pointers, so this has to come before the moves in the return
  // statement. Rules and matching thus work from the same template store.
  auto enforcer = helpers::NewAuthTypeEnforcer(auth::oauth2::NewAuthTypeRenderer(cstore, templates));
  return NewIntegrationAssociator(std::move(templates), std::move(cstore), std::move(logger), std::move(enforcer));
}

}  // namespace halyard::deploy
