#include "api/oauth/associations/v1/associations.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apps/v1/results.h"
#include "api/oauth/associations/helpers/helpers.h"
#include "api/oauth/permissions/permissions.h"
#include "auditing/audit.h"
#include "auth/oauth2/renderers.h"
#include "auth/privileges.h"
#include "caches/content.h"
#include "config/configuration.h"
#include "store/errors.h"
#include "store/oauth_integrations.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::oauth::associations::v1 {
namespace {

using apps::v1::errorResult;
using auth::authroles::AppRole;
using auth::authroles::AuthRoleAdministrator;
using auth::authroles::AuthRolePublisher;
using router::invoker::BasicLayeredEndpoint;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

ojson nullString(const store::NullString& s) { return s.Valid ? ojson(s.String) : ojson(nullptr); }

// One association as answered.
Result<ojson> outputDTO(store::StatementRunner& db, const auth::oauth2::OAuthTemplateStore& templates,
                        const store::OAuthAssociationRecord& a) {
  HY_TRY_ASSIGN(store::OAuthIntegrationRecord integration, store::GetOAuthIntegration(db, a.OAuthIntegrationGuid));
  HY_TRY_ASSIGN(auto tmpl, templates.GetOAuthTemplate(integration.Template));
  HY_TRY_ASSIGN(auth::oauth2::AuthType type, tmpl->GetAuthType(integration.Config.Map.value_or(ValueMap{})));
  ojson o;
  o["app_guid"] = a.AppGuid.String();
  o["content_guid"] = a.AppGuid.String();
  o["oauth_integration_guid"] = a.OAuthIntegrationGuid.String();
  o["oauth_integration_name"] = nullString(a.OAuthIntegrationName);
  o["oauth_integration_description"] = nullString(a.OAuthIntegrationDescription);
  o["oauth_integration_template"] = nullString(a.OAuthIntegrationTemplate);
  o["oauth_integration_auth_type"] = std::string(auth::oauth2::AuthTypeName(type));
  o["created_time"] = util::FormatTime(a.CreatedTime, util::kRFC3339, true);
  return o;
}

ApiResult listAnswer(store::StatementRunner& db, const auth::oauth2::OAuthTemplateStore& templates,
                     Result<std::vector<store::OAuthAssociationRecord>> list) {
  if (!list) return errorResult(list.error());
  ojson out = ojson::array();
  for (const auto& a : *list) {
    auto o = outputDTO(db, templates, a);
    if (!o) return errorResult(NewServerErrorFromString(o.error().Message()));
    out.push_back(std::move(*o));
  }
  return apps::v1::jsonResult(util::MarshalJSON(out));
}

// The content item of the path, checked against the caller's access.
class contentAssociationsEndpoint : public BasicLayeredEndpoint {
 public:
  contentAssociationsEndpoint(std::shared_ptr<store::Store> store, Checker checker, Templates templates)
      : store_(std::move(store)), pc_(std::move(checker)), templates_(std::move(templates)) {}

 protected:
  Status loadContent(const Context& ctx, auth::AuthPrivilege override, AppRole minRole, ApiErrorCode refusal) {
    HY_TRY(guid_.Setup(ctx));
    HY_TRY_ASSIGN(app_, caches::GetAppByGuid(*store_, guid_.GUID));
    auto role = pc_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role, override,
                                         minRole, refusal);
    if (!role) return Unexpected(role.error());
    return Ok();
  }

  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  std::shared_ptr<store::Store> store_;
  Checker pc_;
  Templates templates_;
  store::AppRecord app_;
};

class listByAppEndpoint final : public contentAssociationsEndpoint {
 public:
  using contentAssociationsEndpoint::contentAssociationsEndpoint;
  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }
  Status CheckPath(const Context& ctx) override {
    return loadContent(ctx, auth::AuthPrivilege::ViewApps, AppRole::Viewer, 19);
  }
  ApiResult Handle() override {
    return listAnswer(*store_, *templates_, store::ListOAuthAssociationsForApp(*store_, app_.Guid));
  }
};

class listByIntegrationEndpoint final : public BasicLayeredEndpoint {
 public:
  listByIntegrationEndpoint(std::shared_ptr<store::Store> store, Templates templates)
      : store_(std::move(store)), templates_(std::move(templates)) {}
  Status CheckUser(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    if (user_.Role != AuthRoleAdministrator) return Unexpected(NewApiUserError(22));
    return Ok();
  }
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    auto r = store::GetOAuthIntegration(*store_, guid_.GUID);
    if (!r) {
      return Unexpected(errors::Is(r.error(), store::ErrorNotFound) ? NewApiUserError(4)
                                                                     : NewServerErrorFromString(r.error().Message()));
    }
    return Ok();
  }
  ApiResult Handle() override {
    return listAnswer(*store_, *templates_, store::ListOAuthAssociationsForIntegration(*store_, guid_.GUID));
  }

 private:
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  std::shared_ptr<store::Store> store_;
  Templates templates_;
};

Status decodeInput(std::string_view text, std::vector<store::GUID>& guids) {
  HY_TRY(util::CheckJSONDepth(text));
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Unexpected(errors::New("invalid character in the request body"));
  guids.clear();
  if (doc.is_null()) return Ok();
  if (!doc.is_array()) return Unexpected(errors::New("json: cannot unmarshal into a list of associations"));
  for (const json& item : doc) {
    if (!item.is_object()) return Unexpected(errors::New("json: cannot unmarshal into an association"));
    store::GUID g;
    for (const auto& [key, value] : item.items()) {
      if (key != "oauth_integration_guid") return Unexpected(Errorf("json: unknown field %q", key));
      if (value.is_null()) continue;
      if (!value.is_string()) return Unexpected(errors::New("json: cannot unmarshal into oauth_integration_guid"));
      HY_TRY_ASSIGN(g, store::GUIDFromString(value.get<std::string>()));
    }
    guids.push_back(g);
  }
  return Ok();
}

class putEndpoint final : public contentAssociationsEndpoint {
 public:
  using contentAssociationsEndpoint::contentAssociationsEndpoint;

  Status CheckUser(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    if (user_.Role.LessThan(AuthRolePublisher)) return Unexpected(NewApiUserError(22));
    return Ok();
  }
  Status CheckPath(const Context& ctx) override {
    HY_TRY(loadContent(ctx, auth::AuthPrivilege::ChangeApps, AppRole::Editor, 21));
    if (app_.AppMode.IsStaticContent()) return Unexpected(NewApiUserError(209));
    return Ok();
  }
  Status CheckInputLoads(const Context& ctx) override {
    return apicontext::JsonContentWithCheck(ctx, [&](std::string_view text) { return decodeInput(text, guids_); },
                                            nullptr);
  }
  Status CheckInputValid() override {
    HY_TRY(helpers::EnforceValidOAuthIntegrationGuids(*store_, guids_));
    auto enforcer = helpers::NewAuthTypeEnforcer(auth::oauth2::NewAuthTypeRenderer(store_, templates_));
    Status s = enforcer->Enforce(app_, guids_);
    if (!s) {
      return Unexpected(errors::Is(s.error(), helpers::ErrBadAuthType) ? NewApiUserError(237)
                                                                        : NewServerErrorFromString(s.error().Message()));
    }
    return Ok();
  }
  ApiResult Handle() override {
    auto cfg = config::Config();
    const bool acl = !cfg || cfg->EarlyAccess.IntegrationACL;
    std::vector<store::OAuthAssociationRecord> before, after;
    Status s = store::InNewTransaction(*store_, [&](store::Store& tx) -> Status {
      HY_TRY_ASSIGN(before, store::ListOAuthAssociationsForApp(tx, app_.Guid));
      if (acl) {
        std::set<store::GUID> kept;
        for (const auto& a : before) kept.insert(a.OAuthIntegrationGuid);
        std::vector<store::GUID> added;
        for (const auto& g : guids_) {
          if (!kept.contains(g)) added.push_back(g);
        }
        if (!added.empty()) {
          HY_TRY(permissions::CheckUserHasPermissionForOAuthIntegrations(tx, user_.Role, added, user_.User));
        }
      }
      HY_TRY(store::UpdateOAuthAssociationsForApp(tx, app_.Guid, guids_));
      HY_TRY_ASSIGN(after, store::ListOAuthAssociationsForApp(tx, app_.Guid));
      return Ok();
    });
    if (!s) {
      if (errors::Is(s.error(), permissions::ErrOAuthIntegrationPermissionDenied)) {
        return errorResult(NewApiUserErrorWithCustomMessage(22, s.error().Message()));
      }
      return errorResult(s.error());
    }
    for (const auto& a : before) {
      auditing::AuditByUser(*store_, user_.User, store::AuditAction::RemoveOauthAssociation, {{"object", &a}},
                            app_.Guid.String(), a.OAuthIntegrationGuid.String());
    }
    for (const auto& a : after) {
      auditing::AuditByUser(*store_, user_.User, store::AuditAction::CreateOauthAssociations, {{"object", &a}},
                            app_.Guid.String(), a.OAuthIntegrationGuid.String());
    }
    return apps::v1::noContentResult();
  }

 private:
  std::vector<store::GUID> guids_;
};

}  // namespace

LayeredEndpointFactory NewListByAppFactory(std::shared_ptr<store::Store> store, Checker checker, Templates templates) {
  return router::invoker::LayeredFactoryOf<listByAppEndpoint>(std::move(store), std::move(checker), std::move(templates));
}
LayeredEndpointFactory NewListByIntegrationFactory(std::shared_ptr<store::Store> store, Templates templates) {
  return router::invoker::LayeredFactoryOf<listByIntegrationEndpoint>(std::move(store), std::move(templates));
}
LayeredEndpointFactory NewPutFactory(std::shared_ptr<store::Store> store, Checker checker, Templates templates) {
  return router::invoker::LayeredFactoryOf<putEndpoint>(std::move(store), std::move(checker), std::move(templates));
}

}  // namespace halyard::api::oauth::associations::v1
