/*
 * Implements the list, get, set and delete endpoints for vanity paths as layered checks followed
 * by Handle. CheckUser fills user_, then CheckPath loads the item into app_ and tests the caller's
 * rights on it, and Handle relies on both. An accessRule given to the shared base class tells the
 * three item endpoints apart. The set endpoint also decodes and validates its body before Handle.
 * Successful changes are audited after the store has accepted them.
 */
#include "api/vanities/v1/vanities.h"

#include <set>
#include <string>
#include <utility>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apps/v1/results.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "caches/content.h"
#include "store/users.h"
#include "store/vanities.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::vanities::v1 {
namespace {

using apps::v1::errorResult;
using auth::AuthPrivilege;
using auth::authroles::AppRole;
using router::invoker::BasicLayeredEndpoint;

// An ordered_json keeps the members in the order they are assigned. AppGuid has to be filled in
// the record before the call.
nlohmann::ordered_json vanityJson(const store::VanityRecord& v) {
  nlohmann::ordered_json j;
  j["content_guid"] = v.AppGuid.String();
  j["path"] = v.PathPrefix;
  j["created_time"] = util::FormatTime(v.Created, util::kRFC3339, true);
  return j;
}

// The content check of one route and the privilege its caller must hold.
struct accessRule {
  // Tested against the caller's role alone in CheckUser; nullopt skips that test and leaves the
  // decision to CheckPath.
  std::optional<AuthPrivilege> callerNeeds;
  AuthPrivilege privilege;
  AppRole minRole;
  // The error code handed to the permission checker for a caller who lacks rights on the item.
  ApiErrorCode refusal;
};

// Reading has no test by role, so a caller without access to the item gets 19 from the item check
// and not 22.
constexpr accessRule kGet{std::nullopt, AuthPrivilege::ViewApps, AppRole::Viewer, 19};
// The same privilege is tested twice, first for the role and then for this item, where at least
// Editor is asked for.
constexpr accessRule kSet{AuthPrivilege::AddVanities, AuthPrivilege::AddVanities, AppRole::Editor, 21};
constexpr accessRule kRemove{AuthPrivilege::RemoveVanities, AuthPrivilege::RemoveVanities, AppRole::Editor, 22};

// The caller and the item of the path.
class vanityEndpoint : public BasicLayeredEndpoint {
 public:
  vanityEndpoint(std::shared_ptr<store::Store> store, Checker checker, accessRule rule)
      : pc_(std::move(checker)), store_(std::move(store)), rule_(rule) {}
  Status CheckUser(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    // Before the item is read: without the privilege nothing about it shows.
    if (rule_.callerNeeds && !auth::RoleHasPrivilege(user_.Role, *rule_.callerNeeds)) {
      return Unexpected(NewApiUserError(22));
    }
    return Ok();
  }
  // Needs user_ from CheckUser, and leaves app_ loaded for Handle. An unknown GUID ends here with
  // the lookup's error, before permissions are tested.
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    HY_TRY_ASSIGN(app_, caches::GetAppByGuid(*store_, guid_.GUID));
    // Only success or failure matters here; the role it returns is not kept.
    auto role = pc_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role,
                                         rule_.privilege, rule_.minRole, rule_.refusal);
    if (!role) return Unexpected(role.error());
    return Ok();
  }

 protected:
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  Checker pc_;
  std::shared_ptr<store::Store> store_;
  const accessRule rule_;
  store::AppRecord app_;
};

class listEndpoint final : public BasicLayeredEndpoint {
 public:
  explicit listEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Status CheckUser(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    // Compares the role's name and not a privilege, so granting publishers the vanity privileges
    // does not open the full list to them.
    if (user_.Role.String() != "administrator") return Unexpected(NewApiUserError(22));
    return Ok();
  }
  ApiResult Handle() override {
    auto vanities = store::ListVanities(*store_);
    if (!vanities) return errorResult(vanities.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const store::VanityRecord& v : *vanities) out.push_back(vanityJson(v));
    return apps::v1::jsonResult(util::MarshalJSON(out));
  }

 private:
  apicontext::DemandsUser user_;
  std::shared_ptr<store::Store> store_;
};

class getEndpoint final : public vanityEndpoint {
 public:
  getEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : vanityEndpoint(std::move(store), std::move(checker), kGet) {}
  ApiResult Handle() override {
    auto vanity = store::GetVanityByAppId(*store_, app_.Id);
    if (!vanity) return errorResult(vanity.error());
    return apps::v1::jsonResult(util::MarshalJSON(vanityJson(*vanity)));
  }
};

struct vanityInputDTO {
  std::string Path;
  bool Force = false;
};

// Starts from an empty record, so members missing from the text keep their defaults:
// {"path":"sales"} gives Path "sales" and Force false. A known key with the wrong type, such as
// "force": 1, falls through to the final branch and is refused.
Status decodeInput(std::string_view text, vanityInputDTO& in) {
  HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(text));
  if (!j.is_object()) return Unexpected(errors::New("json: cannot unmarshal into the vanity record"));
  in = {};
  for (const auto& [key, value] : j.items()) {
    // As Go's decoder does, null leaves a member at its zero value.
    if (value.is_null()) continue;
    if (key == "path" && value.is_string()) {
      in.Path = value.get<std::string>();
    } else if (key == "force" && value.is_boolean()) {
      in.Force = value.get<bool>();
    } else {
      return Unexpected(Errorf("json: cannot unmarshal %s into %s", value.dump(), key));
    }
  }
  return Ok();
}

class setEndpoint final : public vanityEndpoint {
 public:
  setEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : vanityEndpoint(std::move(store), std::move(checker), kSet) {}

  Status CheckInputLoads(const Context& ctx) override {
    // Names outside this set are refused by the content check. Any member added to decodeInput has
    // to be added here too, or requests using it fail.
    static const std::set<std::string, std::less<>> known = {"path", "force"};
    return apicontext::JsonContentWithCheck(ctx, [&](std::string_view text) { return decodeInput(text, input_); },
                                            &known);
  }

  // The normalised path serves only the username test below; Handle passes the text as it was
  // received to SetVanityForApp.
  Status CheckInputValid() override {
    auto [normalised, valid] = store::ValidateVanityPath(input_.Path);
    HY_TRY(valid);
    if (user_.Role.LessThan(auth::authroles::AuthRoleAdministrator)) {
      // Cuts out the first segment: "/Alice/reports/" becomes "Alice/reports/" and then "Alice".
      // Without a further slash, find returns npos and substr takes the whole rest. The view
      // points into normalised, so that string must outlive it.
      std::string_view rest = normalised;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      const std::string first(rest.substr(0, rest.find('/')));
      // A failed lookup is returned as an error and does not count as an available name.
      HY_TRY_ASSIGN(bool available, store::IsUsernameAvailable(*store_, first));
      if (!available) {
        return Unexpected(
            NewApiUserErrorWithCustomMessage(52, Sprintf("Vanity URL cannot begin with the username '%s'.", first)));
      }
    }
    return Ok();
  }

  ApiResult Handle() override {
    auto vanity = store::SetVanityForApp(*store_, app_, input_.Path, user_.User, input_.Force);
    if (!vanity) return errorResult(vanity.error());
    // Set from the loaded item because vanityJson writes this GUID into the answer.
    vanity->AppGuid = app_.Guid;
    // Runs only once the path is stored. The subject and object are passed as pointers to app_ and
    // the local record, and the text uses the path as stored, not as sent.
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::AddVanity, {{"subject", &app_}, {"object", &*vanity}},
                          vanity->PathPrefix, app_.Id);
    return apps::v1::jsonResult(util::MarshalJSON(vanityJson(*vanity)));
  }

 private:
  vanityInputDTO input_;
};

class deleteEndpoint final : public vanityEndpoint {
 public:
  deleteEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : vanityEndpoint(std::move(store), std::move(checker), kRemove) {}
  ApiResult Handle() override {
    // The record is read first because removal needs its Id and the audit entry needs its path.
    auto vanity = store::GetVanityByAppId(*store_, app_.Id);
    if (!vanity) {
      // Code 4 means the item has no vanity path, so repeating a DELETE still answers 204. It
      // returns before the audit call, leaving no entry for a removal that did not happen.
      return IsApiErrorCode(vanity.error(), 4) ? apps::v1::noContentResult() : errorResult(vanity.error());
    }
    if (Status s = store::RemoveVanityRecord(*store_, vanity->Id); !s) return errorResult(s.error());
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::RemoveVanity, {{"object", &*vanity}},
                          vanity->PathPrefix, app_.Id);
    return apps::v1::noContentResult();
  }
};

}  // namespace

LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<listEndpoint>(std::move(store));
}
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return router::invoker::LayeredFactoryOf<getEndpoint>(std::move(store), std::move(checker));
}
LayeredEndpointFactory NewSetFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return router::invoker::LayeredFactoryOf<setEndpoint>(std::move(store), std::move(checker));
}
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return router::invoker::LayeredFactoryOf<deleteEndpoint>(std::move(store), std::move(checker));
}

}  // namespace halyard::api::vanities::v1
