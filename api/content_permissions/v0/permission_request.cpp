/*
 * Lets a user ask for a role on a content item and look such a request up again. Both endpoints
 * share a base that loads the caller and the item of the path, which their Handle methods then
 * use. Creating checks the role asked for against the caller's own, then has the notifier record
 * and announce the request and audits it. Reading finds a request by token or, without one, the
 * caller's pending request for the item, and returns it as JSON.
 */
#include "api/content_permissions/v0/permission_request.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/apps/v1/results.h"
#include "auditing/audit.h"
#include "auth/authroles/app_role.h"
#include "auth/authroles/auth_role.h"
#include "caches/content.h"
#include "caches/identity.h"
#include "store/permissions.h"
#include "store/users.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "zqlog/logger.h"

namespace halyard::api::content_permissions::v0 {
namespace {

using apps::v1::errorResult;
using apps::v1::jsonResult;
using auth::authroles::AppRole;
using router::invoker::BasicLayeredEndpoint;

// The caller and the item of the path.
class requestEndpoint : public BasicLayeredEndpoint {
 public:
  explicit requestEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    // Looks the item up through the cache; an unknown GUID ends the request here, so app_ is
    // filled whenever Handle runs.
    HY_TRY_ASSIGN(app_, caches::GetAppByGuid(*store_, guid_.GUID));
    return Ok();
  }

 protected:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  store::AppRecord app_;
};

class createPermissionRequestEndpoint final : public requestEndpoint {
 public:
  createPermissionRequestEndpoint(std::shared_ptr<store::Store> store,
                                  std::shared_ptr<sharing::ContentSharingNotifier> notifier)
      : requestEndpoint(std::move(store)), csn_(std::move(notifier)) {}

  // Handle takes its logger from here.
  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }

  // Only copies the role text into role_; whether it names a usable role is settled in
  // CheckInputValid.
  Status CheckInputLoads(const Context& ctx) override {
    static const std::set<std::string, std::less<>> known = {"role"};
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view text) { return apicontext::DecodeStringMembers(text, {{&role_, "role"}}); }, &known);
  }

  Status CheckInputValid() override {
    // A missing role becomes None, which the next test refuses, so it gets the same error 112 as
    // an unknown name or a role such as Editor.
    std::optional<AppRole> role = role_.empty() ? AppRole::None : auth::authroles::AppRoleFromString(role_);
    if (!role || (*role != AppRole::Owner && *role != AppRole::Viewer)) return Unexpected(NewApiUserError(112));
    HY_TRY_ASSIGN(auto callerRole, auth::authroles::AuthRoleFromString(user_.User->UserRole));
    // A user whose own role is viewer can ask for Viewer only; asking for Owner gives 33. Other
    // callers may ask for either.
    if (callerRole == auth::authroles::AuthRoleViewer && *role != AppRole::Viewer) {
      return Unexpected(NewApiUserError(33));
    }
    return Ok();
  }

  ApiResult Handle() override {
    // The owner is looked up first because the notifier needs the record; if that fails, no
    // request is created.
    auto owner = store::GetUserRecordByPrincipalId(*store_, app_.PrincipalId);
    if (!owner) return errorResult(owner.error());
    std::shared_ptr<zqlog::Logger> logger = correlation_.CorrelationIDLogger->WithFields(
        {{"content_id", app_.Id}, {"content_guid", app_.Guid.String()}, {"requester_id", user_.User->Id},
         {"role_requested", role_}});
    // role_ goes on as the client wrote it, which is fine only because CheckInputValid has run
    // before.
    auto request = csn_->CreateAndNotify(logger, {*owner, user_.User, app_, role_});
    if (!request) return errorResult(request.error());
    // Audited only once the request exists, since its record is the subject of the entry.
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::PermissionRequest,
                          {{"subject", &*request}, {"object", &app_}}, app_.Guid.String(), app_.AuditIdentifier(),
                          role_, user_.User->AuditDisplayName());
    ApiResult r;
    // Answers 201 with a content type but sets no body.
    r.Response = 201;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

 private:
  std::shared_ptr<sharing::ContentSharingNotifier> csn_;
  apicontext::DemandsCorrelationID correlation_;
  std::string role_;
};

class getPermissionRequestEndpoint final : public requestEndpoint {
 public:
  explicit getPermissionRequestEndpoint(std::shared_ptr<store::Store> store) : requestEndpoint(std::move(store)) {}

  // Without a token parameter token_ stays unset, which is what makes Handle choose the lookup by
  // item and caller.
  Status CheckInputLoads(const Context& ctx) override {
    HY_TRY_ASSIGN(apicontext::URLValues query, apicontext::QueryValues(ctx));
    auto it = query.find("token");
    if (it != query.end() && !it->second.empty()) token_ = it->second.front();
    return Ok();
  }

  ApiResult Handle() override {
    // A token selects the request by itself; otherwise the item and the caller's id together
    // select the pending one. If neither lookup finds a request, its error is the answer.
    auto request = token_ ? store::GetPermissionRequestByToken(*store_, *token_)
                          : store::GetPendingPermissionRequest(*store_, app_.Id, user_.User->Id);
    if (!request) return errorResult(request.error());
    // The requester is taken from the request that was found, not from the caller.
    auto requester = caches::GetUserRecord(*store_, request->RequesterId);
    if (!requester) return errorResult(requester.error());
    // The ordered type keeps the members in the order they are added here.
    nlohmann::ordered_json j;
    j["id"] = std::to_string(request->Id);
    j["content_guid"] = app_.Guid.String();
    j["requester_guid"] = requester->Guid.String();
    j["requested_role"] = request->Role;
    // There is no stored flag behind this: a request counts as approved once it has an approval
    // time.
    j["approved"] = request->ApprovedTime.Valid;
    // MarshalJSON yields finished JSON text. It is parsed back into a value so that the time is
    // not quoted a second time when j is written.
    j["last_requested_time"] = nlohmann::ordered_json::parse(apitypes::Time{request->LastRequestedTime}.MarshalJSON());
    return jsonResult(util::MarshalJSON(j));
  }

 private:
  std::optional<std::string> token_;
};

}  // namespace

LayeredEndpointFactory NewCreatePermissionRequestFactory(std::shared_ptr<store::Store> store,
                                                         std::shared_ptr<sharing::ContentSharingNotifier> notifier) {
  // The pointers are moved into the factory, which builds the endpoints from them.
  return router::invoker::LayeredFactoryOf<createPermissionRequestEndpoint>(std::move(store), std::move(notifier));
}

LayeredEndpointFactory NewGetPermissionRequestFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<getPermissionRequestEndpoint>(std::move(store));
}

}  // namespace halyard::api::content_permissions::v0
