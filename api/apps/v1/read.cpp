/*
 * Serves one content item by GUID, or the list of items a caller may see. Each endpoint gathers
 * its state in the Check steps (server address, user, path, query) and uses it in Handle, so
 * Handle relies on those steps having succeeded. Both endpoints build output records from store
 * rows and then pass them through expand for the optional parts. The single item is checked
 * against the caller's role before anything is built, while the list is fetched first and then cut
 * down by VisibleApps.
 */
#include "api/apps/v1/read.h"

#include <string>
#include <tuple>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/apps/helpers/content_fields.h"
#include "api/apps/v1/content_dto.h"
#include "api/apps/v1/includes.h"
#include "api/apps/v1/results.h"
#include "api/value_json.h"
#include "auth/privileges.h"
#include "caches/content.h"
#include "caches/identity.h"
#include "store/app_listing.h"
#include "store/app_roles.h"
#include "store/apps.h"
#include "store/filter/entity_filter.h"
#include "store/jobs.h"
#include "store/users.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/record_fields.h"

namespace halyard::api::apps::v1 {
namespace {

using auth::authroles::AppRole;
using router::invoker::BasicLayeredEndpoint;
using router::invoker::LayeredEndpoint;
using router::invoker::LayeredEndpointFactory;

const std::vector<std::string_view> kAllIncludes = {kIncludeOwner, kIncludeVanityURL, kIncludeBookmarked,
                                                    kIncludeTags, kIncludeSchedule};

// The expansions in their fixed order, stopping at the first failure;
// owners come from apps, which are in the order of dtos.
Status expand(store::StatementRunner& db, const Includes& includes, const apicontext::DemandsUser& user,
              const locations::ServerAddress& address, const std::vector<store::AuthAppRecord>& apps,
              std::vector<ContentOutputDTO>& dtos) {
  // Each expansion runs only when named. A hidden owner is left out without an error, so asking
  // for it is no refusal. Owners need no statement here, because the caller has already read them
  // into apps.
  if (Contains(includes, kIncludeTags)) HY_TRY(fillTags(db, dtos));
  if (Contains(includes, kIncludeOwner) && !OwnerExpansionHidden(user.Role)) fillOwner(apps, dtos);
  if (Contains(includes, kIncludeVanityURL)) HY_TRY(fillVanityURLs(db, address, dtos));
  if (Contains(includes, kIncludeBookmarked)) HY_TRY(fillBookmarkedFromStore(db, user.User->Id, dtos));
  if (Contains(includes, kIncludeSchedule)) HY_TRY(fillSchedules(db, user.User->Id, dtos));
  return {};
}

struct contentGetInputDTO {
  // The Valid flag tells a parameter that was not sent from one sent empty.
  apitypes::NullString Include;
  static constexpr auto Fields() {
    return std::tuple{util::Field("Include", &contentGetInputDTO::Include).Tags(R"(param:"include")")};
  }
};

class getEndpoint final : public BasicLayeredEndpoint {
 public:
  getEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker)
      : store_(std::move(store)), pc_(std::move(checker)) {}

  Status CheckEnvironment(const Context& ctx) override { return address_.Setup(ctx); }
  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }
  // Needs user_ from CheckUser. The GUID is parsed, the item looked up and the caller's role on it
  // worked out, in that order, so a missing item is reported as missing and not as a refusal. A
  // publisher without a role is refused, while an administrator passes with appRole_ still None,
  // shown as "none".
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    HY_TRY_ASSIGN(app_, caches::GetAppByGuid(*store_, guid_.GUID));
    HY_TRY_ASSIGN(appRole_, pc_->EffectiveUserAppRole(app_.Id, store::storetypes::VariantId(0), user_.User,
                                                      app_.PrincipalId, app_.AccessType, AppRole::Owner));
    // Administrators see every item; their role on it stays what it is.
    if (appRole_ == AppRole::None && !auth::RoleHasPrivilege(user_.Role, auth::AuthPrivilege::ViewApps)) {
      return std::unexpected(refusal());
    }
    return {};
  }
  Status CheckInputLoads(const Context& ctx) override { return apicontext::ExtractQueryParams(ctx, input_); }
  Status CheckInputValid() override {
    // Without the parameter includes_ stays empty and expand adds nothing.
    if (input_.Include.Valid) {
      HY_TRY_ASSIGN(includes_, ParseIncludes(input_.Include.String, kAllIncludes));
    }
    return {};
  }
  ApiResult Handle() override {
    auto owner = store::GetUserRecordByPrincipalId(*store_, app_.PrincipalId);
    if (!owner) return errorResult(owner.error());
    // Must come before the output record is built from app_, or a viewer would be shown the
    // runtime settings.
    if (user_.Role.Equal(auth::authroles::AuthRoleViewer)) ClearRuntimeFields(app_);
    std::vector<ContentOutputDTO> dtos{NewContentOutputDTO(app_, owner->Guid, appRole_, address_.ServerAddress)};
    // The owner's columns are read only when they are shown.
    std::vector<store::AuthAppRecord> apps;
    // This condition has to match the one in expand: fillOwner takes its owners from apps and
    // would otherwise find it empty beside one output record.
    if (Contains(includes_, kIncludeOwner) && !OwnerExpansionHidden(user_.Role)) {
      auto withOwner = store::GetAuthAppRecord(*store_, app_.Id);
      if (!withOwner) return errorResult(withOwner.error());
      apps.push_back(std::move(*withOwner));
    }
    if (Status s = expand(*store_, includes_, user_, address_.ServerAddress, apps, dtos); !s) {
      return errorResult(s.error());
    }
    // expand works on lists, so the single item travels as a list of one and is taken out again
    // here.
    return jsonResult(dtos.front().Json());
  }

 private:
  // The refusal names the item's owner, for the refused caller to ask when
  // no request can be sent, unless owners are hidden from the caller.
  Error refusal() const {
    // A caller from whom owners are hidden gets the bare code 19, without a payload.
    if (OwnerExpansionHidden(user_.Role)) return NewApiUserError(19);
    auto owner = store::GetUserRecordByPrincipalId(*store_, app_.PrincipalId);
    // A failed owner lookup must not replace the refusal, so its error is dropped and the bare
    // code 19 is returned.
    if (!owner) return NewApiUserError(19);
    nlohmann::ordered_json payload;
    payload["owner"] = {{"username", owner->Username}, {"first_name", owner->FirstName},
                        {"last_name", owner->LastName}};
    // The standard message for code 19 is kept; only the payload is added.
    return NewApiUserErrorWithCustomMessageAndPayload(19, std::string(ErrorMessage(19).message),
                                                      RawJSONValue(util::MarshalJSON(payload)));
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> pc_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  apicontext::DemandsServerAddress address_;
  contentGetInputDTO input_;
  Includes includes_;
  store::AppRecord app_;
  AppRole appRole_ = AppRole::None;
};

struct contentListInputDTO {
  apitypes::NullString Name;
  apitypes::NullGUID OwnerGUID;
  apitypes::NullString Include;
  static constexpr auto Fields() {
    using R = contentListInputDTO;
    return std::tuple{util::Field("Name", &R::Name).Tags(R"(param:"name")"),
                      util::Field("OwnerGUID", &R::OwnerGUID).Tags(R"(param:"owner_guid")"),
                      util::Field("Include", &R::Include).Tags(R"(param:"include")")};
  }
};

class listEndpoint final : public BasicLayeredEndpoint {
 public:
  listEndpoint(std::shared_ptr<store::Store> store, bool failingOnly)
      : store_(std::move(store)), failingOnly_(failingOnly) {}

  Status CheckEnvironment(const Context& ctx) override { return address_.Setup(ctx); }
  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }
  Status CheckInputLoads(const Context& ctx) override { return apicontext::ExtractQueryParams(ctx, input_); }
  Status CheckInputValid() override {
    // Filters are collected here and may be extended by Handle, so they start from an empty list.
    filters_.clear();
    if (input_.OwnerGUID.Valid) {
      auto owner = caches::GetUserByGuid(*store_, input_.OwnerGUID.GUID);
      if (!owner) {
        // Code 4 would read as missing content, so an unknown owner is turned into code 9. Other
        // store errors pass unchanged.
        if (IsApiErrorCode(owner.error(), 4)) return std::unexpected(NewApiUserError(9));
        return std::unexpected(owner.error());
      }
      filters_.push_back({"account_guid", {input_.OwnerGUID.GUID.String()}});
    }
    if (input_.Name.Valid) {
      // An empty name is not checked, yet still filters.
      if (!input_.Name.String.empty()) HY_TRY(helpers::EnforceValidContentName(input_.Name.String));
      filters_.push_back({"name", {input_.Name.String}});
    }
    // Checked before any listing is done, so an unknown expansion name costs no query over the
    // items.
    if (input_.Include.Valid) {
      HY_TRY_ASSIGN(includes_, ParseIncludes(input_.Include.String, kAllIncludes));
    }
    return {};
  }
  ApiResult Handle() override {
    std::vector<store::JobRecord> failing;
    if (failingOnly_) {
      auto jobs = store::ListCurrentFailedJobs(*store_);
      if (!jobs) return errorResult(jobs.error());
      // With no failed job there is nothing to list, and returning here avoids a filter on id with
      // no elements.
      if (jobs->empty()) return jsonResult("[]");
      store::filter::EntityFilter ids{"id", {}};
      for (const store::JobRecord& j : *jobs) ids.Elements.emplace_back(j.AppId);
      // The ids join the name and owner filters, so a failing item is listed only if it meets
      // those as well.
      filters_.push_back(std::move(ids));
      failing = std::move(*jobs);
    }
    auto apps = store::ListAppRecordsAll(*store_, filters_, "");
    if (!apps) return errorResult(apps.error());
    // Roles must be filled before VisibleApps, which decides by the role text in each row.
    if (Status s = store::FillAppRolesForUser(*store_, *apps, user_.User); !s) return errorResult(s.error());
    auto visible = VisibleApps(std::move(*apps), user_.Role);
    if (!visible) return errorResult(visible.error());
    *apps = std::move(*visible);
    // Built from the rows that remain, so apps and dtos have the same order, which expand relies
    // on to match owners with items.
    auto dtos = NewContentListOutputDTO(*apps, user_.Role, address_.ServerAddress);
    if (!dtos) return errorResult(dtos.error());
    if (failingOnly_) {
      // failing was read before filtering, so it can still hold jobs of items that the filters or
      // the caller's roles have removed.
      if (Status s = fillFailingJobs(*store_, failing, *apps, *dtos); !s) return errorResult(s.error());
    }
    if (Status s = expand(*store_, includes_, user_, address_.ServerAddress, *apps, *dtos); !s) {
      return errorResult(s.error());
    }
    return jsonResult(ContentListJson(*dtos));
  }

 private:
  std::shared_ptr<store::Store> store_;
  const bool failingOnly_;
  apicontext::DemandsUser user_;
  apicontext::DemandsServerAddress address_;
  contentListInputDTO input_;
  store::filter::EntityFilters filters_;
  Includes includes_;
};

}  // namespace

// Takes the rows by value and moves the kept ones out. Rows with the roles "owner", "none",
// "viewer" give the first and third, in that order.
Result<std::vector<store::AuthAppRecord>> VisibleApps(std::vector<store::AuthAppRecord> apps,
                                                     const auth::authroles::AuthRole& role) {
  // With the privilege the rows come back untouched, and their role texts are not checked either.
  if (auth::RoleHasPrivilege(role, auth::AuthPrivilege::ViewApps)) return apps;
  std::vector<store::AuthAppRecord> out;
  for (store::AuthAppRecord& a : apps) {
    if (a.Role.Role.empty() || a.Role.Role == "none") continue;
    // An unknown role fails the whole list, so an item is never dropped or shown on a role that
    // cannot be read.
    if (!auth::authroles::AppRoleFromString(a.Role.Role)) return Unexpected(errors::New("Unrecognized app role."));
    out.push_back(std::move(a));
  }
  return out;
}

LayeredEndpointFactory NewGetEndpointFactory(std::shared_ptr<store::Store> store,
                                             std::shared_ptr<permissions::PermissionChecker> checker) {
  // Every call makes a new endpoint, so the user, item and input held in its members belong to
  // that endpoint alone; only the store and the checker are shared.
  return [store = std::move(store), checker = std::move(checker)]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<getEndpoint>(store, checker);
  };
}

LayeredEndpointFactory NewListEndpointFactory(std::shared_ptr<store::Store> store, bool failingOnly) {
  return [store = std::move(store), failingOnly]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<listEndpoint>(store, failingOnly);
  };
}

}  // namespace halyard::api::apps::v1
