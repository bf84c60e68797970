/*
 * Lists, creates, reads and deletes the grants that tie a user or a group to an execution
 * environment. The four endpoints share a base that admits administrators only and loads the
 * environment of the path, and for reading and deleting also the grant, before any handler runs.
 * Creating adds a decoded body and a check that it names exactly one existing grantee. Handlers
 * work on the records left in the base's members, and creating and deleting write an audit entry
 * once the store has accepted the change.
 */
#include "api/environment_permissions/v1/permissions.h"

#include <set>
#include <string>
#include <utility>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/apps/v1/results.h"
#include "auditing/audit.h"
#include "store/environment_permissions.h"
#include "store/environments.h"
#include "store/errors.h"
#include "store/groups.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::environment_permissions::v1 {
namespace {

using apps::v1::errorResult;
using apps::v1::jsonResult;
using router::invoker::BasicLayeredEndpoint;

// Valid is what tells a given GUID from a missing or null one, and CheckInputValid counts the
// grantees by it.
struct environmentPermissionInputDTO {
  apitypes::NullGUID UserGuid;
  apitypes::NullGUID GroupGuid;
};

// Fills the input from a JSON object; an array or a bare value is an error. Every key other than
// user_guid lands in GroupGuid, so the caller must pass its set of known names to keep other
// members out.
Status decodeInput(std::string_view text, environmentPermissionInputDTO& in) {
  HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(text));
  if (!j.is_object()) return Unexpected(errors::New("json: cannot unmarshal into the permission record"));
  in = {};
  for (const auto& [key, value] : j.items()) {
    // dump() turns the value back into JSON text, because UnmarshalJSON expects that form: a
    // string keeps its quotes and null stays the word null.
    HY_TRY((key == "user_guid" ? in.UserGuid : in.GroupGuid).UnmarshalJSON(value.dump()));
  }
  return Ok();
}

// Both an unset GUID and the all-zero one are shown as JSON null.
nlohmann::ordered_json nullableGuid(const store::NullGUID& g) {
  if (!g.Valid || g.GUID.IsNil()) return nullptr;
  return g.GUID.String();
}

// ordered_json keeps the order of insertion, so the order of these lines is the order of keys in
// the reply. The numeric id is sent as text, 7 as "7".
nlohmann::ordered_json recordOf(const store::EnvironmentPermissionRecord& p) {
  nlohmann::ordered_json j;
  j["id"] = std::to_string(p.Id);
  j["guid"] = p.Guid.String();
  j["environment_guid"] = p.EnvironmentGuid.String();
  j["user_guid"] = nullableGuid(p.UserGuid);
  j["group_guid"] = nullableGuid(p.GroupGuid);
  return j;
}

// A caller who is an administrator, and the environment of the path.
class grantEndpoint : public BasicLayeredEndpoint {
 public:
  // withGrant tells whether the path also carries a grant's GUID. When it is false, grantGuid_ and
  // grant_ are never filled and must not be read.
  grantEndpoint(std::shared_ptr<store::Store> store, bool withGrant)
      : store_(std::move(store)), withGrant_(withGrant) {}

  Status CheckUser(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    // Being refused here, other roles get 22 without learning whether the environment exists.
    if (user_.Role.String() != "administrator") return Unexpected(NewApiUserError(22));
    return Ok();
  }

  // Both GUIDs are parsed before either lookup, so a malformed grant GUID is refused even under an
  // unknown environment. The environment is then looked up first, and its absence is reported
  // ahead of the grant's.
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    if (withGrant_) HY_TRY(grantGuid_.Setup(ctx));
    auto environment = store::GetEnvironmentByGuid(*store_, guid_.GUID, false);
    if (!environment) {
      // Only a missing row becomes 4; other store errors are passed on unchanged.
      if (!errors::Is(environment.error(), store::ErrorNotFound)) return Unexpected(environment.error());
      // Listing and creating answer with the plain text of code 4, while reading and deleting name
      // the environment's GUID.
      if (!withGrant_) return Unexpected(NewApiUserError(4));
      return Unexpected(NewApiUserErrorWithCustomMessage(
          4, Sprintf("The requested environment (%s) could not be found.", guid_.GUID.String())));
    }
    environment_ = std::move(*environment);
    if (!withGrant_) return Ok();
    auto grant = store::GetEnvironmentPermissionByGuid(*store_, grantGuid_.EnvironmentPermissionGuid);
    if (!grant) {
      if (errors::Is(grant.error(), store::ErrorNotFound)) return Unexpected(grantNotFound());
      return Unexpected(grant.error());
    }
    grant_ = std::move(*grant);
    return Ok();
  }

 protected:
  // Shared by CheckPath and the delete handler, so a grant that was never there and one that has
  // just gone read the same.
  Error grantNotFound() const {
    return NewApiUserErrorWithCustomMessage(4, Sprintf("The requested environment permission (%s) could not be found.",
                                                       grantGuid_.EnvironmentPermissionGuid.String()));
  }

  std::shared_ptr<store::Store> store_;
  const bool withGrant_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  apicontext::DemandsEnvironmentPermissionGuid grantGuid_;
  store::EnvironmentRecord environment_;
  store::EnvironmentPermissionRecord grant_;
};

class listEndpoint final : public grantEndpoint {
 public:
  explicit listEndpoint(std::shared_ptr<store::Store> store) : grantEndpoint(std::move(store), false) {}
  ApiResult Handle() override {
    auto grants = store::GetEnvironmentPermissions(*store_, environment_.Guid);
    if (!grants) return errorResult(grants.error());
    // Starting from an array makes an environment without grants answer [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const store::EnvironmentPermissionRecord& g : *grants) out.push_back(recordOf(g));
    return jsonResult(util::MarshalJSON(out));
  }
};

class createEndpoint final : public grantEndpoint {
 public:
  explicit createEndpoint(std::shared_ptr<store::Store> store) : grantEndpoint(std::move(store), false) {}

  Status CheckInputLoads(const Context& ctx) override {
    static const std::set<std::string, std::less<>> known = {"user_guid", "group_guid"};
    return apicontext::JsonContentWithCheck(ctx, [&](std::string_view text) { return decodeInput(text, input_); },
                                            &known);
  }

  // Accepts exactly one grantee. A null member counts as absent, so
  // {"user_guid":null,"group_guid":G} is a group grant, while two nulls are refused like an empty
  // object.
  Status CheckInputValid() override {
    if (input_.UserGuid.Valid && input_.GroupGuid.Valid) {
      return Unexpected(NewApiUserErrorWithAppendedMessage(246, "Specify either user_guid or group_guid, but not both."));
    }
    if (!input_.UserGuid.Valid && !input_.GroupGuid.Valid) {
      return Unexpected(NewApiUserErrorWithAppendedMessage(246, "Either user_guid or group_guid must be set."));
    }
    // Exactly one of the two is valid from here on, so if it is not the user it is the group.
    const store::GUID& guid = input_.UserGuid.Valid ? input_.UserGuid.GUID : input_.GroupGuid.GUID;
    // An all-zero GUID parses and counts as given, so it passes both tests above and has to be
    // refused by itself.
    if (guid.IsNil()) return Unexpected(NewApiUserErrorWithAppendedMessage(3, Sprintf("invalid GUID: %s", guid.String())));
    if (input_.UserGuid.Valid) {
      auto user = store::GetUserByGuid(*store_, guid);
      // The store's general 4 is replaced by the code for an unknown user, 9; for a group below it
      // is 153. Other errors keep their own code.
      if (!user) return Unexpected(IsApiErrorCode(user.error(), 4) ? NewApiUserError(9) : user.error());
      return Ok();
    }
    auto group = store::GetGroupRecordByGuid(*store_, guid);
    if (!group) return Unexpected(IsApiErrorCode(group.error(), 4) ? NewApiUserError(153) : group.error());
    return Ok();
  }

  ApiResult Handle() override {
    store::EnvironmentPermissionRecord grant;
    grant.EnvironmentGuid = environment_.Guid;
    grant.UserGuid = {input_.UserGuid.GUID, input_.UserGuid.Valid};
    grant.GroupGuid = {input_.GroupGuid.GUID, input_.GroupGuid.Valid};
    // The store fills in the new record's Id and Guid, which the audit and the reply read
    // afterwards. Duplicates are left to its unique constraint rather than looked up first, so of
    // two equal requests at once the later one still gets 247.
    if (Status s = store::CreateEnvironmentPermission(*store_, grant); !s) {
      if (!errors::Is(s.error(), store::ErrorUniqueConstraint)) return errorResult(s.error());
      return errorResult(NewApiUserErrorWithAppendedMessage(
          247, input_.UserGuid.Valid ? "A permission for this user already exists."
                                     : "A permission for this group already exists."));
    }
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::CreateExecutionEnvironmentPermission,
                          {{"object", &grant}}, grant.PrincipalType(), grant.PrincipalGuid().GUID.String(),
                          environment_.Guid.String());
    return jsonResult(util::MarshalJSON(recordOf(grant)));
  }

 private:
  environmentPermissionInputDTO input_;
};

class getEndpoint final : public grantEndpoint {
 public:
  explicit getEndpoint(std::shared_ptr<store::Store> store) : grantEndpoint(std::move(store), true) {}
  // CheckPath has already loaded the grant or refused the request, so nothing is left to look up.
  ApiResult Handle() override { return jsonResult(util::MarshalJSON(recordOf(grant_))); }
};

class deleteEndpoint final : public grantEndpoint {
 public:
  explicit deleteEndpoint(std::shared_ptr<store::Store> store) : grantEndpoint(std::move(store), true) {}
  ApiResult Handle() override {
    if (Status s = store::DeleteEnvironmentPermissionByGuid(*store_, grant_.Guid); !s) {
      // No row affected means the grant vanished after CheckPath had found it, for instance
      // through a second delete, and is answered as not found.
      return errorResult(errors::Is(s.error(), store::ErrorNoRowsAffected) ? grantNotFound() : s.error());
    }
    // The row is gone by now; the audit uses the copy CheckPath loaded. The environment named is
    // the one of the path.
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::DeleteExecutionEnvironmentPermission,
                          {{"object", &grant_}}, grant_.PrincipalType(), grant_.PrincipalGuid().GUID.String(),
                          environment_.Guid.String());
    return apps::v1::noContentResult();
  }
};


}  // namespace

// Each factory only chooses the endpoint class, which stays private to this source; the store is
// shared by all requests.
LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<listEndpoint>(std::move(store));
}
LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<createEndpoint>(std::move(store));
}
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<getEndpoint>(std::move(store));
}
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<deleteEndpoint>(std::move(store));
}

}  // namespace halyard::api::environment_permissions::v1
