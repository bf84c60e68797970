/*
 * Serves create, list, get, update and delete for OAuth integrations. A request passes through
 * check steps that fill members of its endpoint object, and Handle then works from those members:
 * the user and switches first, then the stored record and its template, then the decoded input.
 * Secrets are plain while input is merged and validated, are sealed just before the store is
 * written, and are hidden in answers. With the ACL switch off, permissions in a request are
 * ignored and answers show an empty list.
 */
#include "api/oauth/integrations/v1/integrations.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apps/v1/results.h"
#include "api/oauth/integrations/helpers/helpers.h"
#include "api/oauth/permissions/permissions.h"
#include "auditing/audit.h"
#include "config/configuration.h"
#include "keysmith/crypt/crypter.h"
#include "store/errors.h"
#include "store/groups.h"
#include "store/oauth_integrations.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::oauth::integrations::v1 {
namespace {

using apps::v1::errorResult;
using apps::v1::jsonResult;
using auth::oauth2::AuthType;
using auth::oauth2::OAuthTemplate;
using auth::authroles::AuthRoleAdministrator;
using auth::authroles::AuthRolePublisher;
using router::invoker::BasicLayeredEndpoint;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct switches {
  // Both features count as on when no configuration is loaded, since currentSwitches then returns
  // these defaults.
  bool acl = true;
  bool federation = true;
};

switches currentSwitches() {
  auto cfg = config::Config();
  if (!cfg) return {};
  return {cfg->EarlyAccess.IntegrationACL, cfg->EarlyAccess.IdentityFederation};
}

// Carries over just the message, so the original error's type and API code do not reach the
// caller. Used where the request itself is not to blame.
Error internalError(const Error& err) { return NewServerErrorFromString(err.Message()); }

// A missing row may show up as the store's own error or as API error 4, and both count as not
// found.
bool isNotFound(const Error& err) { return errors::Is(err, store::ErrorNotFound) || IsApiErrorCode(err, 4); }

// ---- request bodies ----

struct permissionInput {
  // Exactly one of the two should be valid. Decoding does not check this; validatePermissions
  // does.
  store::NullGUID UserGuid;
  store::NullGUID GroupGuid;
};

// Create decodes into an empty one. Update first fills it from the stored record, so keys missing
// from the body keep their stored values.
struct integrationInput {
  store::NullString Name;
  store::NullString Description;
  std::string Template;
  // Absent, or given as null: no configuration.
  std::optional<ValueMap> Config;
  // Absent or null: nothing to change.
  std::optional<std::vector<permissionInput>> Permissions;
};

Status decodeNullString(const json& v, const char* key, store::NullString& out) {
  if (v.is_null()) {
    out = store::NullString{};
  } else if (v.is_string()) {
    // An empty string is present, not null. For a name that still ends in 225, while an empty
    // description is accepted.
    out = store::NewNullString(v.get<std::string>(), true);
  } else {
    return Unexpected(Errorf("json: cannot unmarshal %s into Go struct field %s of type string", v.type_name(), key));
  }
  return Ok();
}

Status decodeNullGUID(const json& v, const char* key, store::NullGUID& out) {
  if (v.is_null()) {
    out = store::NullGUID{};
    return Ok();
  }
  if (!v.is_string()) return Unexpected(Errorf("json: cannot unmarshal %s into %s", v.type_name(), key));
  // Text that does not parse as a GUID ends the decoding with the parser's error, before out is
  // touched.
  HY_TRY_ASSIGN(store::GUID g, store::GUIDFromString(v.get<std::string>()));
  out = store::NullGUID{g, true};
  return Ok();
}

// Goes through JSON text so that the store's own decoder builds the values, giving a configuration
// from a request the same form as one decoded by the store.
Result<ValueMap> toValueMap(const json& object) {
  store::JSONMapStringToInterface m;
  HY_TRY(m.UnmarshalJSON(object.dump()));
  return m.Map.value_or(ValueMap{});
}

Status decodePermissions(const json& v, integrationInput& in) {
  // Null leaves Permissions unset, which means no change. An empty array does set it, to an empty
  // list, and on update that replaces the stored list with nothing.
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Unexpected(Errorf("json: cannot unmarshal %s into permissions", v.type_name()));
  std::vector<permissionInput> list;
  for (const json& item : v) {
    if (!item.is_object()) return Unexpected(Errorf("json: cannot unmarshal %s into a permission", item.type_name()));
    permissionInput p;
    for (const auto& [key, value] : item.items()) {
      if (key == "user_guid") {
        HY_TRY(decodeNullGUID(value, "user_guid", p.UserGuid));
      } else if (key == "group_guid") {
        HY_TRY(decodeNullGUID(value, "group_guid", p.GroupGuid));
      } else {
        // An unknown key inside an entry is refused here, whereas decodeInput passes over an
        // unknown key at the top level; those are covered by the key sets given along with it.
        return Unexpected(Errorf("json: unknown field %q", key));
      }
    }
    list.push_back(p);
  }
  // Assigned once the whole array has been read, so a bad entry leaves the earlier value in place.
  in.Permissions = std::move(list);
  return Ok();
}

// Decodes text over in: a key given replaces (config merges entry by entry
// when merge is set), a key absent keeps what in holds.
Status decodeInput(std::string_view text, integrationInput& in, bool merge) {
  // Has to come before parsing: nested configuration values are later dumped again, which the JSON
  // library does by recursion.
  HY_TRY(util::CheckJSONDepth(text));
  // The last argument turns exceptions off, so malformed text comes back as a discarded value and
  // is tested for below.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Unexpected(errors::New("invalid character in the request body"));
  if (!doc.is_object()) return Unexpected(Errorf("json: cannot unmarshal %s into the integration", doc.type_name()));
  for (const auto& [key, value] : doc.items()) {
    if (key == "name") {
      HY_TRY(decodeNullString(value, "name", in.Name));
    } else if (key == "description") {
      HY_TRY(decodeNullString(value, "description", in.Description));
    } else if (key == "template") {
      if (!value.is_string() && !value.is_null()) {
        return Unexpected(Errorf("json: cannot unmarshal %s into Go struct field template of type string",
                                 value.type_name()));
      }
      // Null becomes the empty text, which EnforceValidTemplate later refuses with 228.
      in.Template = value.is_string() ? value.get<std::string>() : "";
    } else if (key == "config") {
      if (value.is_null()) {
        // Null drops the configuration even on update, and EnforceValidConfig then answers 228, so
        // null is no way to clear a stored configuration.
        in.Config.reset();
      } else if (value.is_object()) {
        HY_TRY_ASSIGN(ValueMap given, toValueMap(value));
        // With {a: 1, b: 2} held and {b: 3} given, a merge ends with {a: 1, b: 3} and a plain
        // decode with {b: 3}. Leaving an entry out of an update therefore does not remove it.
        if (!merge || !in.Config) in.Config = ValueMap{};
        for (auto& [k, v] : given) (*in.Config)[k] = std::move(v);
      } else {
        return Unexpected(Errorf("json: cannot unmarshal %s into Go struct field config of type map", value.type_name()));
      }
    } else if (key == "permissions") {
      HY_TRY(decodePermissions(value, in));
    }
  }
  return Ok();
}

// Stops at the first bad entry and writes nothing. Entries naming both or neither of user and
// group give 25, so the lookups below can rely on exactly one GUID being valid.
Status validatePermissions(store::StatementRunner& db, const std::vector<permissionInput>& permissions) {
  for (const permissionInput& p : permissions) {
    if (!p.UserGuid.Valid && !p.GroupGuid.Valid) {
      return Unexpected(NewApiUserErrorWithCustomMessage(25, "Each permission must specify either user_guid or group_guid"));
    }
    if (p.UserGuid.Valid && p.GroupGuid.Valid) {
      return Unexpected(
          NewApiUserErrorWithCustomMessage(25, "Each permission must specify either user_guid or group_guid, not both"));
    }
    if (p.UserGuid.Valid) {
      auto u = store::GetUserByGuid(db, p.UserGuid.GUID);
      // A missing user has its own code, 261, and a missing group 262, because 4 is what these
      // endpoints answer when the integration itself is missing.
      if (!u) return Unexpected(isNotFound(u.error()) ? NewApiUserError(261) : u.error());
    } else {
      auto g = store::GetGroupRecordByGuid(db, p.GroupGuid.GUID);
      if (!g) return Unexpected(isNotFound(g.error()) ? NewApiUserError(262) : g.error());
    }
  }
  return Ok();
}

// Keeps the order of the inputs. On create the integration does not exist yet, so the caller
// passes an empty GUID; on update it passes the real one.
std::vector<store::OAuthIntegrationPermissionRecord> permissionRecords(const std::vector<permissionInput>& inputs,
                                                                      const store::GUID& integration) {
  std::vector<store::OAuthIntegrationPermissionRecord> out;
  for (const permissionInput& p : inputs) {
    store::OAuthIntegrationPermissionRecord r;
    r.OAuthIntegrationGuid = integration;
    if (p.UserGuid.Valid && !p.UserGuid.GUID.IsNil()) r.UserGuid = p.UserGuid;
    if (p.GroupGuid.Valid && !p.GroupGuid.GUID.IsNil()) r.GroupGuid = p.GroupGuid;
    out.push_back(r);
  }
  return out;
}

// ---- answers ----

ojson nullString(const store::NullString& s) { return s.Valid ? ojson(s.String) : ojson(nullptr); }
// A GUID marked valid but nil is also written as null, so a client does not see an all-zero
// identifier.
ojson nullGUID(const store::NullGUID& g) {
  return g.Valid && !g.GUID.IsNil() ? ojson(g.GUID.String()) : ojson(nullptr);
}

ojson outputDTO(const OAuthTemplate& t, const store::OAuthIntegrationRecord& r, AuthType type,
                const std::vector<store::OAuthIntegrationPermissionRecord>& permissions) {
  // The ordered JSON type keeps members in the order they are added here, so moving a line changes
  // the answer's text.
  ojson o;
  o["id"] = std::to_string(r.Id);
  o["guid"] = r.Guid.String();
  o["created_time"] = util::FormatTime(r.CreatedTime, util::kRFC3339, true);
  o["updated_time"] = util::FormatTime(r.UpdatedTime, util::kRFC3339, true);
  o["name"] = nullString(r.Name);
  o["description"] = nullString(r.Description);
  o["template"] = r.Template;
  o["auth_type"] = std::string(auth::oauth2::AuthTypeName(type));
  // The configuration passes through HideSecrets before it is written; outputDTO is where it
  // enters an answer, so a new path must keep that call. The trip through text converts the value
  // map to the ordered JSON type, and an absent map is shown as an empty object.
  o["config"] = ojson::parse(util::ValueToJSON(Value(t.HideSecrets(r.Config.Map.value_or(ValueMap{}))), false));
  ojson perms = ojson::array();
  for (const auto& p : permissions) {
    ojson po;
    po["id"] = std::to_string(p.Id);
    po["guid"] = p.Guid.String();
    po["integration_guid"] = p.OAuthIntegrationGuid.String();
    po["user_guid"] = nullGUID(p.UserGuid);
    po["group_guid"] = nullGUID(p.GroupGuid);
    perms.push_back(std::move(po));
  }
  o["permissions"] = std::move(perms);
  // Left out altogether when the template has no such names, unlike permissions, which appears
  // even when empty.
  if (auto names = t.GetEnvironmentVariableNames(); !names.empty()) o["environment_variables"] = names;
  return o;
}

// The answer for one stored integration: its auth type and, with the ACL
// on, its permissions.
Result<ojson> answerFor(store::StatementRunner& db, const OAuthTemplate& t, const store::OAuthIntegrationRecord& r,
                        bool acl) {
  auto type = t.GetAuthType(r.Config.Map.value_or(ValueMap{}));
  if (!type) return Unexpected(internalError(type.error()));
  std::vector<store::OAuthIntegrationPermissionRecord> perms;
  // With the ACL off the store is not asked, and the answer carries an empty permissions array.
  if (acl) {
    auto read = store::GetOAuthIntegrationPermissions(db, r.Guid);
    if (!read) return Unexpected(internalError(read.error()));
    perms = std::move(*read);
  }
  return outputDTO(t, r, *type, perms);
}

ApiResult answer(Result<ojson> out) {
  if (!out) return errorResult(out.error());
  return jsonResult(util::MarshalJSON(*out));
}

Result<std::shared_ptr<keysmith::crypt::Crypter>> serverCrypter() {
  auto cfg = config::Config();
  // Checked before use because sealing and opening secrets both need the key. Create asks for it
  // in Handle, while update already needs it in CheckPath to open the stored secrets.
  if (!cfg || !cfg->Crypter()) return Unexpected(NewServerErrorFromString("the server key is not loaded"));
  return cfg->Crypter();
}

// ---- endpoints ----

class integrationsEndpoint : public BasicLayeredEndpoint {
 public:
  // The writes flag picks the role that CheckUser demands, so a new endpoint that changes data
  // must pass true.
  integrationsEndpoint(std::shared_ptr<store::Store> store, Templates templates, bool writes)
      : store_(std::move(store)), templates_(std::move(templates)), writes_(writes) {}

  Status CheckUser(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    // Endpoints that write demand exactly an administrator. The reading ones accept a publisher or
    // higher; what a publisher may then see is narrowed further on by list and get.
    if (writes_ ? user_.Role != AuthRoleAdministrator : user_.Role.LessThan(AuthRolePublisher)) {
      return Unexpected(NewApiUserError(22));
    }
    // Read once per pass through CheckUser and kept, so the later steps of a request agree even if
    // the configuration changes meanwhile. The steps that test switches_ need CheckUser to have
    // run.
    switches_ = currentSwitches();
    return Ok();
  }

 protected:
  // The record of the path GUID; 4 when there is none.
  Status loadTarget(const Context& ctx) {
    // Leaves the record in record_, where the later steps of get, update and delete expect it.
    HY_TRY(guid_.Setup(ctx));
    auto r = store::GetOAuthIntegration(*store_, guid_.GUID);
    if (!r) return Unexpected(isNotFound(r.error()) ? NewApiUserError(4) : r.error());
    record_ = std::move(*r);
    return Ok();
  }

  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  std::shared_ptr<store::Store> store_;
  Templates templates_;
  const bool writes_;
  switches switches_;
  store::OAuthIntegrationRecord record_;
  // Set by CheckPath in get and update but by CheckInputValid in create, since create learns the
  // template's name from the body. Handle dereferences it without a test.
  std::shared_ptr<const OAuthTemplate> template_;
};

const std::set<std::string, std::less<>> kCreateKeys = {"name", "description", "template", "config", "permissions"};
// Has no "template": the template is chosen on creation, and update keeps using the stored
// record's.
const std::set<std::string, std::less<>> kUpdateKeys = {"name", "description", "config", "permissions"};

class createEndpoint final : public integrationsEndpoint {
 public:
  createEndpoint(std::shared_ptr<store::Store> store, Templates templates)
      : integrationsEndpoint(std::move(store), std::move(templates), true) {}

  Status CheckInputLoads(const Context& ctx) override {
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view text) { return decodeInput(text, input_, false); }, &kCreateKeys);
  }

  Status CheckInputValid() override {
    HY_TRY(helpers::EnforceValidName(input_.Name));
    HY_TRY(helpers::EnforceValidDescription(input_.Description));
    HY_TRY(helpers::EnforceValidTemplate(input_.Template));
    // Has to precede the lines below, which dereference input_.Config.
    HY_TRY(helpers::EnforceValidConfig(input_.Config));
    auto t = templates_->GetOAuthTemplate(input_.Template);
    if (!t) return Unexpected(NewApiUserErrorWithCustomMessage(228, "template does not exist"));
    template_ = *t;
    // Defaults go in before validation, so the template judges the completed configuration and a
    // field left to its default is not taken for missing.
    input_.Config = template_->InjectDefaults(*input_.Config);
    HY_TRY(template_->ValidateConfig(*input_.Config));
    HY_TRY(template_->RenderDecrypted(*input_.Config));
    // The auth type can depend on the configuration, so the federation switch is tested once
    // defaults are in and the configuration has passed validation.
    auto type = template_->GetAuthType(*input_.Config);
    if (!type) return Unexpected(internalError(type.error()));
    if (*type == AuthType::OpenIDConnectFederation && !switches_.federation) {
      return Unexpected(NewApiUserErrorWithCustomMessage(228, "identity federation templates are disabled"));
    }
    // With the ACL off, a permission list in the body is neither checked nor stored, and the
    // request still succeeds.
    if (input_.Permissions && switches_.acl) HY_TRY(validatePermissions(*store_, *input_.Permissions));
    return Ok();
  }

  ApiResult Handle() override {
    auto crypter = serverCrypter();
    if (!crypter) return errorResult(crypter.error());
    // From here on the record holds sealed secrets; input_ still holds the plain ones and must not
    // go into the audit or the answer.
    auto sealed = template_->EncryptSecretsAndStripRedundant(*input_.Config, **crypter);
    if (!sealed) return errorResult(sealed.error());
    store::OAuthIntegrationRecord r;
    r.Name = input_.Name;
    // An absent or null description is stored as a present empty text, so a new integration is
    // answered with "" and not with null.
    r.Description = store::NewNullString(input_.Description.Valid ? input_.Description.String : "", true);
    r.Template = input_.Template;
    r.Config.Map = std::move(*sealed);
    const bool withPermissions = input_.Permissions && switches_.acl;
    auto perms = withPermissions ? permissionRecords(*input_.Permissions, store::GUID{})
                                 : std::vector<store::OAuthIntegrationPermissionRecord>{};
    // The record and its permissions go to the store in one call. The audit entry follows after
    // success, so a failed creation is not logged as done.
    if (Status s = store::CreateOAuthIntegration(*store_, r, perms); !s) return errorResult(s.error());
    std::string suffix;
    if (withPermissions && !perms.empty()) {
      std::vector<std::string> keys;
      for (const auto& p : perms) keys.push_back(store::PermissionKey(p));
      suffix = Sprintf(", permissions_granted: %v", keys);
    }
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::CreateOauthIntegration, {{"object", &r}},
                          r.Guid.String(), suffix);
    return answer(answerFor(*store_, *template_, r, switches_.acl));
  }

 private:
  integrationInput input_;
};

class listEndpoint final : public integrationsEndpoint {
 public:
  listEndpoint(std::shared_ptr<store::Store> store, Templates templates)
      : integrationsEndpoint(std::move(store), std::move(templates), false) {}

  ApiResult Handle() override {
    ojson out = ojson::array();
    // The integrations and their permissions are read in one transaction, so the two reads belong
    // together.
    Status s = store::InNewTransaction(*store_, [&](store::Store& tx) -> Status {
      // With the ACL on, a user who is not an administrator gets the list the store makes for that
      // user. With it off, the full list is read for everyone who passed CheckUser.
      const bool filtered = switches_.acl && user_.Role != AuthRoleAdministrator;
      auto list = filtered ? store::ListOAuthIntegrationsForUser(tx, user_.User) : store::ListAllOAuthIntegrations(tx);
      if (!list) return Unexpected(list.error());
      std::map<store::GUID, std::vector<store::OAuthIntegrationPermissionRecord>> perms;
      // Fetches the permissions of the whole list in one query instead of one per integration, and
      // skips the query when there is nothing to ask for.
      if (switches_.acl && !list->empty()) {
        std::vector<store::GUID> guids;
        for (const auto& r : *list) guids.push_back(r.Guid);
        HY_TRY_ASSIGN(perms, store::GetOAuthIntegrationPermissionsByIntegrations(tx, guids));
      }
      for (const auto& r : *list) {
        auto t = templates_->GetOAuthTemplate(r.Template);
        // One integration with an unknown template does not spoil the list: it is passed over
        // here, whereas get answers 227 for it. A failing GetAuthType, in contrast, ends the whole
        // request.
        if (!t) continue;
        auto type = (*t)->GetAuthType(r.Config.Map.value_or(ValueMap{}));
        if (!type) return Unexpected(internalError(type.error()));
        if (*type == AuthType::OpenIDConnectFederation && !switches_.federation) continue;
        // Indexing the map adds an empty list for an integration without permissions, which is why
        // perms cannot be const.
        out.push_back(outputDTO(**t, r, *type, perms[r.Guid]));
      }
      return Ok();
    });
    if (!s) return errorResult(s.error());
    return jsonResult(util::MarshalJSON(out));
  }
};

class getEndpoint final : public integrationsEndpoint {
 public:
  getEndpoint(std::shared_ptr<store::Store> store, Templates templates)
      : integrationsEndpoint(std::move(store), std::move(templates), false) {}

  Status CheckPath(const Context& ctx) override {
    // The record comes first, because the permission check needs its GUID and the template lookup
    // its template name.
    HY_TRY(loadTarget(ctx));
    auto t = templates_->GetOAuthTemplate(record_.Template);
    if (!t) return Unexpected(NewApiUserError(227));
    template_ = *t;
    if (switches_.acl) {
      Status allowed =
          permissions::CheckUserHasPermissionForOAuthIntegrations(*store_, user_.Role, {record_.Guid}, user_.User);
      if (!allowed) {
        // Just a real denial becomes 19. Other failures of the check, such as a store error, pass
        // on unchanged and are not reported as a denial.
        return Unexpected(errors::Is(allowed.error(), permissions::ErrOAuthIntegrationPermissionDenied)
                              ? NewApiUserError(19)
                              : allowed.error());
      }
    }
    return Ok();
  }

  ApiResult Handle() override { return answer(answerFor(*store_, *template_, record_, switches_.acl)); }
};

class updateEndpoint final : public integrationsEndpoint {
 public:
  updateEndpoint(std::shared_ptr<store::Store> store, Templates templates)
      : integrationsEndpoint(std::move(store), std::move(templates), true) {}

  Status CheckPath(const Context& ctx) override {
    HY_TRY(loadTarget(ctx));
    auto t = templates_->GetOAuthTemplate(record_.Template);
    if (!t) return Unexpected(internalError(t.error()));
    template_ = *t;
    HY_TRY_ASSIGN(crypter_, serverCrypter());
    // The stored secrets are opened here because the merge, the validation and the comparison for
    // the audit all work on plain values.
    auto plain = template_->DecryptSecrets(record_.Config.Map.value_or(ValueMap{}), *crypter_);
    if (!plain) return Unexpected(internalError(plain.error()));
    originalDecrypted_ = std::move(*plain);
    auto type = template_->GetAuthType(record_.Config.Map.value_or(ValueMap{}));
    if (!type) return Unexpected(internalError(type.error()));
    // With federation switched off, such an integration is answered as if it did not exist, in
    // line with list, which leaves it out.
    if (*type == AuthType::OpenIDConnectFederation && !switches_.federation) return Unexpected(NewApiUserError(4));
    return Ok();
  }

  Status CheckInputLoads(const Context& ctx) override {
    // Starting from the stored values makes the update partial: a body of {"description": null}
    // clears the description and keeps name and configuration.
    input_.Name = record_.Name;
    input_.Description = record_.Description;
    // The decrypted copy is used because Handle encrypts the result; starting from record_.Config
    // would feed sealed values into validation and encrypt them a second time.
    input_.Config = originalDecrypted_;
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view text) { return decodeInput(text, input_, true); }, &kUpdateKeys);
  }

  Status CheckInputValid() override {
    HY_TRY(helpers::EnforceValidName(input_.Name));
    HY_TRY(helpers::EnforceValidDescription(input_.Description));
    HY_TRY(helpers::EnforceValidConfig(input_.Config));
    // Checks the merged result and not just the given keys, so a change that is fine alone but
    // clashes with a stored entry is refused.
    HY_TRY(template_->ValidateConfig(*input_.Config));
    HY_TRY(template_->RenderDecrypted(*input_.Config));
    if (input_.Permissions && switches_.acl) HY_TRY(validatePermissions(*store_, *input_.Permissions));
    return Ok();
  }

  ApiResult Handle() override {
    auto sealed = template_->EncryptSecretsAndStripRedundant(*input_.Config, *crypter_);
    if (!sealed) return errorResult(sealed.error());
    // Copying the stored record keeps its identifiers and template; just name, description and
    // configuration are replaced. record_ itself stays as it was for the audit below.
    store::OAuthIntegrationRecord r = record_;
    r.Name = input_.Name;
    r.Description = input_.Description;
    r.Config.Map = std::move(*sealed);
    const bool replacePermissions = input_.Permissions && switches_.acl;
    // Filled inside the transaction and read after it. It stays empty when the body gave no
    // permissions or the ACL is off, and the audit then gets no permission changes.
    store::OAuthIntegrationPermissionsAudit changes;
    // The record and its permission list change together: a failed
    // replacement leaves the stored integration as it was.
    Status written = store::InNewTransaction(*store_, [&](store::Store& tx) -> Status {
      Status u = store::UpdateOAuthIntegration(tx, r);
      // No affected row means the integration was deleted after CheckPath loaded it, so the answer
      // is the same 4 as for an unknown GUID.
      if (!u) return Unexpected(errors::Is(u.error(), store::ErrorNoRowsAffected) ? NewApiUserError(4) : u.error());
      if (replacePermissions) {
        auto replaced = store::ReplaceOAuthIntegrationPermissions(tx, r.Guid, permissionRecords(*input_.Permissions, r.Guid));
        if (!replaced) return Unexpected(internalError(replaced.error()));
        changes = std::move(*replaced);
      }
      return Ok();
    });
    if (!written) return errorResult(written.error());
    // Both versions are sanitized before they go to the audit, since their configurations come
    // from the store form of the record, secrets included.
    const store::OAuthIntegrationRecord before = auth::oauth2::SanitizeOAuthIntegrationRecord(record_);
    const store::OAuthIntegrationRecord after = auth::oauth2::SanitizeOAuthIntegrationRecord(r);
    // Compares the plain configurations, but just field names and true or false flags leave this
    // call, so the audit tells which fields changed without their values.
    const std::string fields =
        helpers::SecretDiffAuditString(template_->ConfigFieldsChanged(originalDecrypted_, *input_.Config));
    auditing::AuditChangeObjectByUser(*store_, user_.User, store::AuditAction::UpdateOauthIntegration, before, after,
                                      r.Guid.String(), fields, changes.Added, changes.Removed);
    // Read again so that the answer shows what the store now holds, not the copy built here. A
    // deletion in between gives 4, although the update itself was written and audited.
    auto reread = store::GetOAuthIntegration(*store_, r.Guid);
    if (!reread) return errorResult(isNotFound(reread.error()) ? NewApiUserError(4) : reread.error());
    return answer(answerFor(*store_, *template_, *reread, switches_.acl));
  }

 private:
  integrationInput input_;
  ValueMap originalDecrypted_;
  std::shared_ptr<keysmith::crypt::Crypter> crypter_;
};

class deleteEndpoint final : public integrationsEndpoint {
 public:
  // Passes no templates, so code in this class must not use templates_. In return, an integration
  // whose template is no longer known can still be deleted.
  explicit deleteEndpoint(std::shared_ptr<store::Store> store) : integrationsEndpoint(std::move(store), nullptr, true) {}

  Status CheckPath(const Context& ctx) override { return loadTarget(ctx); }

  ApiResult Handle() override {
    Status s = store::DeleteOAuthIntegration(*store_, record_.Guid);
    if (!s) return errorResult(isNotFound(s.error()) ? NewApiUserError(4) : s.error());
    // The row is gone by now; the entry is written from the copy that CheckPath loaded.
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::RemoveOauthIntegration, {{"object", &record_}},
                          record_.Guid.String());
    return apps::v1::noContentResult();
  }
};

}  // namespace

// The arguments here and in the factories below are the ones the endpoint's constructor takes, so
// the two have to change together.
LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store, Templates templates) {
  return router::invoker::LayeredFactoryOf<createEndpoint>(std::move(store), std::move(templates));
}
LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store, Templates templates) {
  return router::invoker::LayeredFactoryOf<listEndpoint>(std::move(store), std::move(templates));
}
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store, Templates templates) {
  return router::invoker::LayeredFactoryOf<getEndpoint>(std::move(store), std::move(templates));
}
LayeredEndpointFactory NewUpdateFactory(std::shared_ptr<store::Store> store, Templates templates) {
  return router::invoker::LayeredFactoryOf<updateEndpoint>(std::move(store), std::move(templates));
}
// Takes no templates, matching the delete endpoint's constructor.
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<deleteEndpoint>(std::move(store));
}

}  // namespace halyard::api::oauth::integrations::v1
