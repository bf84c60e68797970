#include "api/groups/v1/group.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/groups/v1/name_check.h"
#include "api/groups/v1/replies.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "store/errors.h"
#include "store/groups.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::groups::v1 {

namespace {

class getEndpoint final : public router::invoker::Invoker {
 public:
  getEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : store_(std::move(store)), provider_(std::move(provider)) {}

  Status Setup(const Context& ctx) override {
    if (!provider_->GroupAttributes().GroupsEnabled) return Unexpected(GroupsOff(provider_->Name()));
    HY_TRY(caller_.Setup(ctx));
    return guid_.Setup(ctx);
  }

  Status Authorize() override {
    HY_TRY_ASSIGN(group_, store::GetGroupRecordByGuid(*store_, guid_.Guid));
    if (RestrictedViewer(caller_.Role) && !group_.ContainsUserId(caller_.User->Id)) return Unexpected(NewApiUserError(22));
    return Ok();
  }

  ApiResult Handle() override { return GroupAnswer(group_); }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsGuid guid_;
  store::GroupRecord group_;
};

// The change's body over the group's current values: a member left out
// keeps its value, null clears it.
struct patchInputDTO {
  std::optional<std::string> Name;
  std::optional<store::GUID> OwnerGuid;
  std::optional<int64_t> Gid;

  [[nodiscard]] Status UnmarshalJSON(std::string_view json) {
    HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(json));
    if (!j.is_object()) return Unexpected(errors::New("json: the body is not an object"));
    patchInputDTO in = *this;
    if (auto it = j.find("name"); it != j.end()) {
      if (it->is_null()) {
        in.Name.reset();
      } else if (it->is_string()) {
        in.Name = it->get<std::string>();
      } else {
        return Unexpected(errors::New("json: name must be a string"));
      }
    }
    if (auto it = j.find("owner_guid"); it != j.end()) {
      if (it->is_null()) {
        in.OwnerGuid.reset();
      } else if (it->is_string()) {
        HY_TRY_ASSIGN(in.OwnerGuid, store::GUIDFromString(it->get<std::string>()));
      } else {
        return Unexpected(errors::New("json: owner_guid must be a GUID"));
      }
    }
    if (auto it = j.find("gid"); it != j.end()) {
      if (it->is_null()) {
        in.Gid.reset();
      } else if (it->is_number_integer() && it->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                 it->get<int64_t>() <= std::numeric_limits<int32_t>::max()) {
        in.Gid = it->get<int64_t>();
      } else {
        return Unexpected(errors::New("json: gid must be a 32-bit integer"));
      }
    }
    *this = std::move(in);
    return Ok();
  }
};

Error fieldLocked(std::string_view providerName, std::string_view field) {
  return NewApiUserErrorWithCustomMessage(
      132, Sprintf("The %s authentication provider does not allow modifying the '%s' field.", providerName, field));
}

class patchEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  patchEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : store_(std::move(store)), provider_(std::move(provider)) {}

  Status CheckEnvironment(const Context&) override {
    attrs_ = provider_->GroupAttributes();
    if (!attrs_.GroupsEnabled) return Unexpected(GroupsOff(provider_->Name()));
    return Ok();
  }

  Status CheckUser(const Context& ctx) override { return caller_.Setup(ctx); }

  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    HY_TRY_ASSIGN(group_, store::GetGroupRecordByGuid(*store_, guid_.Guid));
    isOwner_ = group_.OwnerId != 0 && group_.OwnerId == caller_.User->Id;
    isAdmin_ = auth::RoleHasPrivilege(caller_.Role, auth::AuthPrivilege::ChangeGroups);
    return Ok();
  }

  Status CheckInputLoads(const Context& ctx) override {
    input_.Name = group_.Name;
    if (group_.OwnerGuid.Valid && !group_.OwnerGuid.GUID.IsNil()) input_.OwnerGuid = group_.OwnerGuid.GUID;
    if (group_.Gid.Valid) input_.Gid = group_.Gid.Int64;
    static const std::set<std::string, std::less<>> known{"name", "owner_guid", "gid"};
    return apicontext::JsonContentWithCheck(ctx, [&](std::string_view json) { return input_.UnmarshalJSON(json); },
                                            &known);
  }

  Status CheckInputValid() override {
    HY_TRY(validateName());
    HY_TRY(validateOwner());
    HY_TRY(validateGid());
    if (!patch_.Name && !patch_.OwnerId && !patch_.Gid && !isOwner_ && !isAdmin_) {
      return Unexpected(NewApiUserError(22));
    }
    return Ok();
  }

  ApiResult Handle() override {
    const store::GroupRecord before = group_;
    if (patch_.Name) group_.Name = *patch_.Name;
    if (patch_.OwnerId) {
      group_.OwnerId = *patch_.OwnerId;
      if (newOwner_) {
        group_.OwnerGuid = store::NullGUID{newOwner_->Guid, true};
        group_.Owner = std::make_shared<store::UserRecord>(*newOwner_);
      } else {
        group_.OwnerGuid = store::NullGUID{};
        group_.Owner.reset();
      }
    }
    if (patch_.Gid) group_.Gid = *patch_.Gid;

    if (Status written = write(); !written) {
      if (errors::Is(written.error(), store::ErrorUniqueConstraint)) {
        return Failure(NewApiUserErrorWithCustomMessage(263, "The requested group GID is already in use."));
      }
      if (errors::Is(written.error(), store::ErrorNoRowsAffected)) return Failure(NewApiUserError(4));
      return Failure(written.error());
    }
    auditing::AuditChangeObjectByUser(*store_, caller_.User, store::AuditAction::EditGroup, before, group_,
                                      group_.Name);
    return GroupAnswer(group_);
  }

 private:
  Status validateName() {
    if (input_.Name && *input_.Name == group_.Name) return Ok();
    if (!input_.Name) return Unexpected(NewApiUserErrorWithCustomMessage(14, "Group name cannot be cleared."));
    if (attrs_.ExternalGroupSearch) return Unexpected(fieldLocked(provider_->Name(), "name"));
    if (!isOwner_ && !isAdmin_) return Unexpected(NewApiUserError(22));
    HY_TRY(ValidateGroupName(*store_, *input_.Name, !attrs_.ExternalGroupId));
    patch_.Name = *input_.Name;
    return Ok();
  }

  Status validateOwner() {
    const bool hasOwner = group_.OwnerGuid.Valid && !group_.OwnerGuid.GUID.IsNil();
    if (input_.OwnerGuid.has_value() == hasOwner && (!hasOwner || *input_.OwnerGuid == group_.OwnerGuid.GUID)) {
      return Ok();
    }
    if (attrs_.ExternalGroupSearch) return Unexpected(fieldLocked(provider_->Name(), "owner_guid"));
    if (!isOwner_ && !isAdmin_) return Unexpected(NewApiUserError(22));
    if (!input_.OwnerGuid) {
      if (!attrs_.ExternalGroupOwner) {
        return Unexpected(NewApiUserErrorWithCustomMessage(
            132, Sprintf("The %s authentication provider does not allow clearing group owners.", provider_->Name())));
      }
      patch_.OwnerId = 0;
      return Ok();
    }
    if (attrs_.ExternalGroupOwner) {
      return Unexpected(NewApiUserErrorWithCustomMessage(
          132, Sprintf("The %s authentication provider does not allow assigning group owners.", provider_->Name())));
    }
    HY_TRY_ASSIGN(store::UserRecord user, store::GetUserByGuid(*store_, *input_.OwnerGuid));
    HY_TRY(CanOwnGroups(user, 25));
    patch_.OwnerId = user.Id;
    newOwner_ = std::move(user);
    return Ok();
  }

  Status validateGid() {
    if (input_.Gid.has_value() == group_.Gid.Valid && (!group_.Gid.Valid || *input_.Gid == group_.Gid.Int64)) {
      return Ok();
    }
    HY_TRY(canSetGid(provider_->Name(), caller_.Role));
    if (!input_.Gid) {
      patch_.Gid = store::NullInt64{};
      return Ok();
    }
    if (*input_.Gid < 1) return Unexpected(NewApiUserErrorWithCustomMessage(25, "gid must be a positive integer"));
    patch_.Gid = store::NullInt64{*input_.Gid, true};
    return Ok();
  }

  // Two renames to one unique name cannot both pass the earlier test: the
  // write tests again.
  Status write() {
    if (!patch_.Name || attrs_.ExternalGroupId) return store::PatchGroup(*store_, group_.Id, patch_);
    return WriteWithUniqueName(*store_, *patch_.Name,
                               [&](store::Store& tx) { return store::PatchGroup(tx, group_.Id, patch_); });
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  auth::authcontext::ProviderGroupAttributes attrs_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsGuid guid_;
  store::GroupRecord group_;
  bool isOwner_ = false;
  bool isAdmin_ = false;
  patchInputDTO input_;
  store::GroupPatch patch_;
  std::optional<store::UserRecord> newOwner_;
};

class removeEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  removeEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : store_(std::move(store)), provider_(std::move(provider)) {}

  Status CheckEnvironment(const Context&) override {
    if (!provider_->GroupAttributes().GroupsEnabled) return Unexpected(GroupsOff(provider_->Name()));
    return Ok();
  }

  Status CheckUser(const Context& ctx) override { return caller_.Setup(ctx); }

  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    HY_TRY_ASSIGN(group_, store::GetGroupRecordByGuid(*store_, guid_.Guid));
    const bool isOwner = group_.OwnerId != 0 && group_.OwnerId == caller_.User->Id;
    if (!isOwner && !auth::RoleHasPrivilege(caller_.Role, auth::AuthPrivilege::RemoveGroups)) {
      return Unexpected(NewApiUserError(20));
    }
    return Ok();
  }

  ApiResult Handle() override {
    if (Status removed = store::RemoveGroupByGuid(*store_, group_.Guid); !removed) return Failure(removed.error());
    auditing::AuditByUser(*store_, caller_.User, store::AuditAction::RemoveGroup, {{"object", &group_}}, group_.Name);
    return NoContent();
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsGuid guid_;
  store::GroupRecord group_;
};

}  // namespace

router::invoker::InvokerFactory NewGetFactory(std::shared_ptr<store::Store> store,
                                              std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return [store, provider]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<getEndpoint>(store, provider);
  };
}

router::invoker::LayeredEndpointFactory NewPatchFactory(std::shared_ptr<store::Store> store,
                                                        std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return router::invoker::LayeredFactoryOf<patchEndpoint>(std::move(store), std::move(provider));
}

router::invoker::LayeredEndpointFactory NewRemoveFactory(std::shared_ptr<store::Store> store,
                                                         std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return router::invoker::LayeredFactoryOf<removeEndpoint>(std::move(store), std::move(provider));
}

}  // namespace halyard::api::groups::v1
