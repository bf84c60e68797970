/*
 * Lists, adds and removes the members of one group. The three endpoints share a base class whose
 * commonSetup checks the provider, the caller and the group's GUID. Adding and removing also load
 * the group during Setup, while listing loads it in Authorize. The steps must run as Setup,
 * Authorize, Handle, because each uses fields that the one before has filled. A change is written
 * to the audit log once the store has accepted it.
 */
#include "api/groups/v1/members.h"

#include <string>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/groups/v1/replies.h"
#include "api/users/v1/user_dto.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "config/configuration.h"
#include "store/groups.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::groups::v1 {

namespace authroles = auth::authroles;

namespace {

bool holdsChangeGroups(const apicontext::DemandsUser& caller) {
  return auth::RoleHasPrivilege(caller.Role, auth::AuthPrivilege::ChangeGroups);
}

// Steps every membership endpoint takes first: groups on, for changes a
// provider that leaves memberships to the API, a signed-in caller and the
// group's GUID.
class memberEndpoint : public router::invoker::Invoker {
 public:
  memberEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider,
                 bool changes)
      : store_(std::move(store)), provider_(std::move(provider)), changes_(changes) {}

 protected:
  // The provider is asked before the caller is identified, so groups that are off or managed
  // elsewhere are reported alike to everyone.
  Status commonSetup(const Context& ctx) {
    auth::authcontext::ProviderGroupAttributes attrs = provider_->GroupAttributes();
    if (!attrs.GroupsEnabled) return Unexpected(GroupsOff(provider_->Name()));
    // Listing passes false for changes_, so members managed by the provider can still be read.
    if (changes_ && attrs.ExternalGroupMembers) {
      return Unexpected(
          ProviderRefusal("The authentication provider %s manages group members automatically.", provider_->Name()));
    }
    HY_TRY(caller_.Setup(ctx));
    return group_.Setup(ctx);
  }

  // The group as stored; one without an owner takes no changes through the
  // API at all.
  Status readOwnedGroup() {
    HY_TRY_ASSIGN(group, store::GetGroupRecordByGuid(*store_, group_.Guid));
    // This runs in Setup, ahead of any check of rights, so even a holder of change_groups gets 22
    // for a group without an owner.
    if (group.OwnerId == 0) return Unexpected(NewApiUserError(22));
    return Ok();
  }

  // An id of 0 stands for no owner; testing for it keeps such a group from matching a caller whose
  // own id is 0.
  bool isOwner() const { return group.OwnerId != 0 && group.OwnerId == caller_.User->Id; }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsGuid group_;
  // A copy taken before Handle runs and not read again: after an add or a removal its Users are
  // still those from before the change.
  store::GroupRecord group;

 private:
  bool changes_;
};

class memberListEndpoint final : public memberEndpoint {
 public:
  memberListEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : memberEndpoint(std::move(store), std::move(provider), false) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(commonSetup(ctx));
    // Everyone but an administrator loses the unique ids; email addresses are hidden from them
    // only if the configuration says so.
    if (!caller_.Role.Equal(authroles::AuthRoleAdministrator)) {
      auto cfg = config::Config();
      scrubEmail_ = cfg && cfg->Server.HideEmailAddresses;
      scrubUniqueId_ = true;
    }
    return Ok();
  }

  // Reads the group directly and not through readOwnedGroup, since a group without an owner may be
  // listed though not changed.
  Status Authorize() override {
    HY_TRY_ASSIGN(group, store::GetGroupRecordByGuid(*store_, group_.Guid));
    if (RestrictedViewer(caller_.Role)) {
      if (!group.ContainsUserId(caller_.User->Id)) return Unexpected(NewApiUserError(22));
      std::vector<store::UserRecord> self;
      // Being a member does not let a restricted viewer see the others: a group of three shrinks
      // to her own entry, and the total in Handle becomes 1.
      for (const store::UserRecord& u : *group.Users) {
        if (u.Id == caller_.User->Id) self.push_back(u);
      }
      group.Users = std::move(self);
    }
    return Ok();
  }

  ApiResult Handle() override {
    users::v1::SearchOutputDTO out;
    // Each user is a copy, so blanking fields alters the answer and not the loaded group. A list
    // that was not loaded counts as empty.
    for (store::UserRecord u : group.Users.value_or(std::vector<store::UserRecord>{})) {
      if (scrubEmail_) u.Email.clear();
      if (scrubUniqueId_) u.ProviderKey = store::ProviderKey("");
      out.Results.push_back(users::v1::NewUserDTO(u));
    }
    // There is no paging here: all members go out as page 1, and the total is the number of
    // entries in the answer.
    out.Paging.CurrentPageNumber = 1;
    out.Paging.TotalCount = static_cast<int64_t>(out.Results.size());
    ApiResult r;
    r.Json = out.AsValue();
    return r;
  }

 private:
  bool scrubEmail_ = false;
  bool scrubUniqueId_ = false;
};

// A missing user_guid is the nil GUID, which names nobody.
struct memberAddInputDTO {
  store::GUID UserGuid;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json) {
    HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(json));
    if (!j.is_object()) return Unexpected(errors::New("json: the body is not an object"));
    auto it = j.find("user_guid");
    // Leaves the nil GUID and reports success, so the refusal comes from the user look-up in
    // Handle and not as a parsing error.
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Unexpected(errors::New("json: user_guid must be a string"));
    HY_TRY_ASSIGN(UserGuid, store::GUIDFromString(it->get<std::string>()));
    return Ok();
  }
};

class memberAddEndpoint final : public memberEndpoint {
 public:
  memberAddEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : memberEndpoint(std::move(store), std::move(provider), true) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(commonSetup(ctx));
    // Kept because the body is read only in Handle: a caller without the right to add members is
    // refused before her input is parsed.
    ctx_ = ctx;
    return readOwnedGroup();
  }

  Status Authorize() override {
    if (isOwner() || holdsChangeGroups(caller_)) return Ok();
    return Unexpected(NewApiUserError(22));
  }

  ApiResult Handle() override {
    memberAddInputDTO in;
    if (Status s = apicontext::JsonContent(ctx_, in); !s) return Failure(s.error());
    const store::GUID& guid = in.UserGuid;
    auto user = store::GetUserByGuid(*store_, guid);
    if (!user) {
      // Only "not found" is turned into the answer below; any other failure of the look-up is
      // passed on with its own code.
      if (!IsApiErrorCode(user.error(), 4)) return Failure(user.error());
      // Code 2 with 400 here, not the table's 404: the path exists, the user does not.
      return Failure(
          errors::Make<ApiError>(2, 400, Sprintf("The user-to-add does not exist: %s", guid.String()), true));
    }
    // A failed write returns here, before the audit call, so the log does not record an addition
    // that the store refused.
    if (Status added = store::AddGroupMemberByGuid(*store_, group_.Guid, user->Id); !added) {
      return Failure(added.error());
    }
    auditing::AuditByUser(*store_, caller_.User, store::AuditAction::AddGroupMember,
                          {{"subject", &group}, {"object", &*user}}, user->AuditDisplayName(), group.Name);
    return NoContent();
  }

 private:
  Context ctx_;
};

class memberRemoveEndpoint final : public memberEndpoint {
 public:
  memberRemoveEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : memberEndpoint(std::move(store), std::move(provider), true) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(commonSetup(ctx));
    // The user's GUID is taken from the request before the group is loaded, so a bad one is
    // refused without that look-up.
    HY_TRY(user_.Setup(ctx));
    return readOwnedGroup();
  }

  // The owner and holders of change_groups may remove anyone, a plain member only herself, and
  // everyone else gets 20. A member who names another member gets 20 too.
  Status Authorize() override {
    bool canOnlyRemoveSelf = false;
    if (!isOwner() && !holdsChangeGroups(caller_)) {
      if (!group.ContainsUserId(caller_.User->Id)) return Unexpected(NewApiUserError(20));
      canOnlyRemoveSelf = true;
    }
    // Comes after the membership check, so an outsider gets the same 20 whether or not the GUID
    // belongs to a user.
    HY_TRY_ASSIGN(userToRemove_, store::GetUserByGuid(*store_, user_.UserGuid));
    if (canOnlyRemoveSelf && userToRemove_.Id != caller_.User->Id) return Unexpected(NewApiUserError(20));
    return Ok();
  }

  ApiResult Handle() override {
    // The user is looked up again, so one deleted since Authorize gives an error here. The audit
    // entry below uses the record loaded in Authorize.
    auto user = store::GetUserByGuid(*store_, user_.UserGuid);
    if (!user) return Failure(user.error());
    if (Status removed = store::RemoveGroupMemberByGuid(*store_, group_.Guid, user->Id); !removed) {
      return Failure(removed.error());
    }
    auditing::AuditByUser(*store_, caller_.User, store::AuditAction::RemoveGroupMember,
                          {{"subject", &group}, {"object", &userToRemove_}}, userToRemove_.AuditDisplayName(),
                          group.Name);
    return NoContent();
  }

 private:
  apicontext::DemandsUserGuid user_;
  store::UserRecord userToRemove_;
};

// Builds the factory for any of the three endpoints. The lambda holds shared pointers, which keep
// the store and the provider alive as long as the factory, and each call creates a new endpoint
// because endpoints carry the state of one request.
template <class E>
router::invoker::InvokerFactory factoryOf(std::shared_ptr<store::Store> store,
                                          std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return [store, provider]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<E>(store, provider);
  };
}

}  // namespace

router::invoker::InvokerFactory NewMemberListFactory(std::shared_ptr<store::Store> store,
                                                     std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return factoryOf<memberListEndpoint>(std::move(store), std::move(provider));
}

router::invoker::InvokerFactory NewMemberAddFactory(std::shared_ptr<store::Store> store,
                                                    std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return factoryOf<memberAddEndpoint>(std::move(store), std::move(provider));
}

router::invoker::InvokerFactory NewMemberRemoveFactory(std::shared_ptr<store::Store> store,
                                                       std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return factoryOf<memberRemoveEndpoint>(std::move(store), std::move(provider));
}

}  // namespace halyard::api::groups::v1
