/*
 * Answers three read requests about an item: its full record, the variants the caller may see, and
 * the addresses of its access and log pages. Each endpoint loads the item in Setup, checks the
 * caller in Authorize and builds JSON in Handle, with fields carrying the results between the
 * steps. The full record is trimmed in place to suit the caller before it is written out, so
 * hiding must be finished before serialization. Listing variants is the one endpoint here that
 * also accepts anonymous callers.
 */
#include "api/apps/v0/read.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apps/v0/record_json.h"
#include "api/permissions/permission_checker.h"
#include "api/value_json.h"
#include "apps/paths.h"
#include "auth/privileges.h"
#include "config/configuration.h"
#include "store/app_roles.h"
#include "store/variants.h"

namespace halyard::api::apps::v0 {
namespace {

using auth::authroles::AppRole;

ApiResult failed(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

ApiResult jsonText(std::string text) {
  ApiResult r;
  r.JsonText = std::move(text);
  return r;
}

class getAppEndpoint final : public router::invoker::Invoker {
 public:
  getAppEndpoint(std::shared_ptr<const AppsApi> api, std::shared_ptr<GroupMembership> membership)
      : api_(std::move(api)), membership_(std::move(membership)) {}

  Status Setup(const Context& ctx) override {
    // Whatever made the user setup fail, the caller sees API error 24; the original error is
    // dropped.
    if (!user_.Setup(ctx)) return Unexpected(NewApiUserError(24));
    HY_TRY(TargetFromPath(ctx, target_));
    HY_TRY_ASSIGN(store::AppRecord app, ResolveToApp(*api_->store, target_));
    HY_TRY_ASSIGN(record_, store::GetFullAppRecord(*api_->store, app.Id));
    if (!address_.Setup(ctx)) return Unexpected(errors::New("No ServerAddress in context"));
    return Ok();
  }

  // Having no role on the item isn't a refusal by itself: a server role with the ViewApps
  // privilege still gets in. The answer then reports the role found on the item, not the privilege
  // that opened it.
  Status Authorize() override {
    const store::AppRecord& app = record_.Auth.App;
    HY_TRY_ASSIGN(AppRole role, api_->pc->EffectiveUserAppRole(app.Id, store::storetypes::VariantId(0), user_.User,
                                                               app.PrincipalId, app.AccessType, AppRole::Owner));
    if (role == AppRole::None && !auth::RoleHasPrivilege(user_.Role, auth::AuthPrivilege::ViewApps)) {
      return Unexpected(NewApiUserError(19));
    }
    record_.Auth.Role.Role = auth::authroles::AppRoleAsString(role);
    return Ok();
  }

  // Works on record_ itself, which is fine since the endpoint serves one request: it fills in the
  // computed fields first, then removes what this caller may not see.
  ApiResult Handle() override {
    store::AuthAppRecord& rec = record_.Auth;
    auto url = ::halyard::apps::GetAppURL(rec.App, address_.ServerAddress, *api_->store);
    if (!url) return failed(url.error());
    rec.App.Url = url->URL;
    rec.App.VanityUrl = url->HasVanity;
    rec.IsScheduled = false;
    const bool viewer = user_.Role.Equal(auth::authroles::AuthRoleViewer);
    if (viewer) HideRuntimeKeys(rec.App);
    auto cfg = config::Config();
    if (!cfg) return failed(errors::New("no configuration"));
    // Applies to server viewers only, and only with the setting on; a publisher gets the complete
    // lists of users and groups.
    if (viewer && cfg->Authorization.ViewersCanOnlySeeThemselves) {
      if (Status s = onlyThemselves(); !s) return failed(s.error());
    }
    // Stands apart from the viewer check, so it also covers publishers; administrators are the one
    // role exempt from it.
    if (cfg->Server.HideEmailAddresses && !user_.Role.Equal(auth::authroles::AuthRoleAdministrator)) {
      HideEmailAddresses(record_);
    }
    return jsonText(FullAppRecordJSON(record_));
  }

 private:
  // Blanks the owner's details and narrows both lists to the caller: their own user entry, and the
  // groups they belong to. With users A and B on the item and B asking, only B remains.
  Status onlyThemselves() {
    store::AuthAppRecord& rec = record_.Auth;
    rec.OwnerFirstName = store::NewNullString("", true);
    rec.OwnerLastName = store::NewNullString("", true);
    rec.OwnerUsername = store::NewNullString("", true);
    rec.OwnerEmail = store::NewNullString("", true);
    std::erase_if(record_.Users, [&](const store::UserAppPrincipal& u) { return u.User.Id != user_.User->Id; });
    std::vector<store::GroupAppPrincipal> mine;
    for (store::GroupAppPrincipal& g : record_.Groups) {
      // A failed membership lookup fails the whole request instead of silently dropping the group
      // from the answer.
      HY_TRY_ASSIGN(bool member, membership_->IsMemberOf(user_.User->ProviderKey, {g.Group.ProviderKey}));
      if (member) mine.push_back(std::move(g));
    }
    // Replaced once the loop is over, because the loop moves entries out of the old list while
    // walking through it.
    record_.Groups = std::move(mine);
    return Ok();
  }

  std::shared_ptr<const AppsApi> api_;
  std::shared_ptr<GroupMembership> membership_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetIdOrGUID target_;
  apicontext::DemandsServerAddress address_;
  store::FullAppRecord record_;
};

class listVariantsEndpoint final : public router::invoker::Invoker {
 public:
  explicit listVariantsEndpoint(std::shared_ptr<const AppsApi> api) : api_(std::move(api)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(TargetFromPath(ctx, target_));
    HY_TRY_ASSIGN(app_, ResolveToApp(*api_->store, target_));
    // An anonymous caller is no error at this point: caller_.User just stays empty, and Authorize
    // decides whether the item is open to them.
    caller_.Setup(ctx);
    return Ok();
  }

  // Anonymous callers get in only where the access type is "all" and are otherwise refused with
  // 22. Signed-in callers take the permission check whatever the access type, and fail with 19.
  Status Authorize() override {
    if (!caller_.User) {
      if (app_.AccessType != "all") return Unexpected(NewApiUserError(22));
      return Ok();
    }
    HY_TRY(api_->pc->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), *caller_.User, caller_.Role,
                                         auth::AuthPrivilege::ViewAppSettings, AppRole::Viewer, 19));
    return Ok();
  }

  ApiResult Handle() override {
    // Nobody has id 0, so an anonymous caller owns no private variant.
    auto variants = store::ListAppVariantsForUser(*api_->store, app_.Id, caller_.User ? caller_.User->Id : 0);
    if (!variants) return failed(variants.error());
    return jsonText(VariantsJSON(*variants));
  }

 private:
  std::shared_ptr<const AppsApi> api_;
  apicontext::DemandsTargetIdOrGUID target_;
  apicontext::ContainsUser caller_;
  store::AppRecord app_;
};

class configureEndpoint final : public router::invoker::Invoker {
 public:
  explicit configureEndpoint(std::shared_ptr<const AppsApi> api) : api_(std::move(api)) {}

  Status Setup(const Context& ctx) override {
    creds_.Api = api_.get();
    HY_TRY(creds_.Setup(ctx));
    HY_TRY(TargetFromPath(ctx, target_));
    HY_TRY_ASSIGN(app_, ResolveToApp(*api_->store, target_));
    return Ok();
  }

  // Asks for more than viewing, since the answer points to the pages for access and logs: editor
  // rights on the item or the ChangeApps privilege.
  Status Authorize() override {
    const apicontext::DemandsUser& u = creds_.DemandsUser;
    HY_TRY(api_->pc->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), u.User, u.Role,
                                         auth::AuthPrivilege::ChangeApps, AppRole::Editor, 19));
    return Ok();
  }

  ApiResult Handle() override {
    apicontext::DemandsServerAddress address;
    if (!address.Setup(creds_.ctx)) return failed(errors::New("No ServerAddress in context"));
    // The links are built from the GUID even if the request named the item by its number.
    const std::string guid = app_.Guid.String();
    // The object is put together by hand: QuoteJSON supplies the quotes and escaping of the
    // values, while the keys and braces are literal. The second append closes the object, so a
    // further field must go before that brace.
    std::string body = "{\"config_url\":" + QuoteJSON(address.ServerAddress.Dashboard("/apps/" + guid + "/access"));
    body += ",\"logs_url\":" + QuoteJSON(address.ServerAddress.Dashboard("/apps/" + guid + "/logs")) + "}";
    return jsonText(std::move(body));
  }

 private:
  std::shared_ptr<const AppsApi> api_;
  AppDemandsCredentials creds_;
  apicontext::DemandsTargetIdOrGUID target_;
  store::AppRecord app_;
};

}  // namespace

router::invoker::InvokerFactory NewGetFactory(std::shared_ptr<const AppsApi> api,
                                              std::shared_ptr<GroupMembership> membership) {
  // Both pointers are captured by copy and shared by the endpoints built here, while each endpoint
  // has its own record_ to trim.
  return [=] { return std::make_unique<getAppEndpoint>(api, membership); };
}

router::invoker::InvokerFactory NewListVariantsFactory(std::shared_ptr<const AppsApi> api) {
  return [=] { return std::make_unique<listVariantsEndpoint>(api); };
}

router::invoker::InvokerFactory NewConfigureFactory(std::shared_ptr<const AppsApi> api) {
  return [=] { return std::make_unique<configureEndpoint>(api); };
}

}  // namespace halyard::api::apps::v0
