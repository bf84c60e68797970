#include "api/groups/v1/update.h"

#include <optional>
#include <string>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/groups/v1/name_check.h"
#include "api/groups/v1/replies.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "store/groups.h"
#include "store/users.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::groups::v1 {

namespace {

struct updateInputDTO {
  std::string Name;
  std::optional<store::GUID> OwnerGUID;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json) {
    HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(json));
    if (!j.is_object()) return Unexpected(errors::New("json: the body is not an object"));
    if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return Unexpected(errors::New("json: name must be a string"));
      Name = it->get<std::string>();
    }
    if (auto it = j.find("owner_guid"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return Unexpected(errors::New("json: owner_guid must be a GUID"));
      HY_TRY_ASSIGN(OwnerGUID, store::GUIDFromString(it->get<std::string>()));
    }
    if (auto it = j.find("gid"); it != j.end() && !it->is_null() && !it->is_number_integer()) {
      return Unexpected(errors::New("json: gid must be an integer"));
    }
    return Ok();
  }
};

class updateEndpoint final : public router::invoker::Invoker {
 public:
  updateEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : store_(std::move(store)), provider_(std::move(provider)) {}

  Status Setup(const Context& ctx) override {
    attrs_ = provider_->GroupAttributes();
    if (attrs_.ExternalGroupSearch) return Unexpected(GroupsOff(provider_->Name()));
    HY_TRY(caller_.Setup(ctx));
    HY_TRY(guid_.Setup(ctx));
    HY_TRY_ASSIGN(group_, store::GetGroupRecordByGuid(*store_, guid_.Guid));
    return apicontext::JsonContent(ctx, input_);
  }

  Status Authorize() override {
    if (group_.OwnerId != 0 && group_.OwnerId == caller_.User->Id) return Ok();
    if (auth::RoleHasPrivilege(caller_.Role, auth::AuthPrivilege::ChangeGroups)) return Ok();
    return Unexpected(NewApiUserError(22));
  }

  ApiResult Handle() override {
    const store::GroupRecord before = group_;
    if (Status changed = change(); !changed) return Failure(changed.error());
    if (Status written = write(before.Name); !written) return Failure(written.error());
    auditing::AuditChangeObjectByUser(*store_, caller_.User, store::AuditAction::EditGroup, before, group_,
                                      group_.Name);
    return GroupAnswer(group_);
  }

 private:
  Status change() {
    if (!input_.Name.empty() && input_.Name != group_.Name) {
      HY_TRY(ValidateGroupName(*store_, input_.Name, !attrs_.ExternalGroupId));
      group_.Name = input_.Name;
    }
    if (!input_.OwnerGUID) {
      if (attrs_.ExternalGroupOwner) {
        group_.OwnerId = 0;
        group_.OwnerGuid = store::NullGUID{};
        group_.Owner.reset();
      }
      return Ok();
    }
    if (attrs_.ExternalGroupOwner) return Unexpected(NewApiUserError(22));
    HY_TRY_ASSIGN(store::UserRecord user, store::GetUserByGuid(*store_, *input_.OwnerGUID));
    HY_TRY(CanOwnGroups(user, 22));
    group_.OwnerId = user.Id;
    group_.OwnerGuid = store::NullGUID{user.Guid, true};
    group_.Owner = std::make_shared<store::UserRecord>(std::move(user));
    return Ok();
  }

  // As in PATCH, a new unique name is tested again by the write.
  Status write(const std::string& oldName) {
    if (group_.Name == oldName || attrs_.ExternalGroupId) return store::UpdateGroupRecord(*store_, group_);
    return WriteWithUniqueName(*store_, group_.Name,
                               [&](store::Store& tx) { return store::UpdateGroupRecord(tx, group_); });
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  auth::authcontext::ProviderGroupAttributes attrs_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsGuid guid_;
  updateInputDTO input_;
  store::GroupRecord group_;
};

}  // namespace

router::invoker::InvokerFactory NewUpdateFactory(std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return [store, provider]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<updateEndpoint>(store, provider);
  };
}

}  // namespace halyard::api::groups::v1
