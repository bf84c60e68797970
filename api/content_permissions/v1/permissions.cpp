/*
 * Serves the list, read, add, change and removal of the rows that give users and groups a role on
 * one content item. The hooks of an endpoint fill shared fields: CheckUser the caller, CheckPath
 * the item, the caller's role on it and, where asked, the row, CheckInputLoads the body;
 * CheckInputValid then judges the request and Handle acts on it. Later hooks read what earlier
 * ones stored, so they must run in that order. The fields hold one request's state, so an instance
 * must not serve two at once.
 */
#include "api/content_permissions/v1/permissions.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/apps/v1/results.h"
#include "auditing/audit.h"
#include "auth/authroles/auth_role.h"
#include "auth/privileges.h"
#include "caches/content.h"
#include "store/app_roles.h"
#include "store/groups.h"
#include "store/permissions.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "zqlog/logger.h"

namespace halyard::api::content_permissions::v1 {
namespace {

using apps::v1::errorResult;
using apps::v1::jsonResult;
using auth::AuthPrivilege;
using auth::authroles::AppRole;
using router::invoker::BasicLayeredEndpoint;

// An absent or null member keeps its zero value, and CheckInputValid counts on that: no role is ""
// and gives 112, no principal_guid is the nil GUID and gives 3, no send_email means no mail.
struct contentPermissionInputDTO {
  apitypes::GUID PrincipalGUID;
  std::string PrincipalType;
  std::string Role;
  bool SendEmail = false;
};

// Fills the record from one JSON object. On failure it may be partly filled, so it must not be
// used then.
Status decodeInput(std::string_view text, contentPermissionInputDTO& in) {
  HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(text));
  if (!j.is_object()) return Unexpected(errors::New("json: cannot unmarshal into the permission record"));
  in = {};
  for (const auto& [key, value] : j.items()) {
    // As Go's decoder does, null leaves a member at its zero value.
    if (value.is_null()) continue;
    if (key == "principal_guid") {
      // dump() turns the value back into JSON text, with the quotes around a string, which is the
      // form UnmarshalJSON reads.
      HY_TRY(in.PrincipalGUID.UnmarshalJSON(value.dump()));
    } else if (key == "send_email") {
      // Nothing is converted: 1 or "true" is refused, only true and false pass.
      if (!value.is_boolean()) return Unexpected(Errorf("json: cannot unmarshal %s into send_email", value.dump()));
      in.SendEmail = value.get<bool>();
    } else {
      // Any key not named above is handled here and its text lands in Role, so the set of known
      // keys in CheckInputLoads has to keep other names out.
      if (!value.is_string()) return Unexpected(Errorf("json: cannot unmarshal %s into %s", value.dump(), key));
      (key == "principal_type" ? in.PrincipalType : in.Role) = value.get<std::string>();
    }
  }
  return Ok();
}

std::string recordJson(int64_t id, const store::GUID& content, const store::GUID& principal, std::string_view type,
                       std::string_view role) {
  // ordered_json keeps the members in the order they are set, where plain json would sort them by
  // name. The id goes out as text, 42 as "42".
  nlohmann::ordered_json j;
  j["id"] = std::to_string(id);
  j["content_guid"] = content.String();
  j["principal_guid"] = principal.String();
  j["principal_type"] = type;
  j["role"] = role;
  return util::MarshalJSON(j);
}

std::string recordJson(const store::ExtendedPermissionRecord& p, const store::GUID& content) {
  return recordJson(p.Permission.Id, content, p.PrincipalGUID, p.Type, p.Permission.AppRole);
}

// Asks about the caller's role on the server, not about the role they hold on the item.
bool holds(const auth::authroles::AuthRole& role, AuthPrivilege privilege) {
  return auth::RoleHasPrivilege(role, privilege);
}

// The content check of one route: who may reach the item's list at all.
struct accessRule {
  // Also makes CheckUser turn away accounts below publisher before the item is looked up.
  bool write;
  AuthPrivilege privilege;
  AppRole minRole;
  // The code handed to the permission checker for a caller it turns down.
  ApiErrorCode refusal;
};

constexpr accessRule kRead{false, AuthPrivilege::ViewAppSettings, AppRole::Viewer, 19};
// The three writes need the same privilege or at least editor on the item and differ in the
// refusal: 22, 21 and 20. A viewer account gets 22 on all of them, because CheckUser answers
// first.
constexpr accessRule kAdd{true, AuthPrivilege::ChangeAppPermissions, AppRole::Editor, 22};
constexpr accessRule kChange{true, AuthPrivilege::ChangeAppPermissions, AppRole::Editor, 21};
constexpr accessRule kRemove{true, AuthPrivilege::ChangeAppPermissions, AppRole::Editor, 20};

// The caller, the item and, with withRow, the row of the path.
class permissionEndpoint : public BasicLayeredEndpoint {
 public:
  permissionEndpoint(std::shared_ptr<store::Store> store, Checker checker, accessRule rule, bool withRow)
      : store_(std::move(store)), pc_(std::move(checker)), rule_(rule), withRow_(withRow) {}

  Status CheckUser(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    // A viewer account stops here even when a row or a group gives it a role on the item.
    if (rule_.write && user_.Role.LessThan(auth::authroles::AuthRolePublisher)) {
      return Unexpected(NewApiUserError(22));
    }
    return Ok();
  }

  // Access to the item is settled before the row is read, so a caller without it gets the rule's
  // refusal whether or not the row exists.
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    HY_TRY_ASSIGN(app_, caches::GetAppByGuid(*store_, guid_.GUID));
    // The role is kept because the add, the change and the removal compare it with the role they
    // are about to give or take away.
    HY_TRY_ASSIGN(requestorAppRole_,
                  pc_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role,
                                           rule_.privilege, rule_.minRole, rule_.refusal));
    if (!withRow_) return Ok();
    HY_TRY(id_.Setup(ctx));
    HY_TRY_ASSIGN(permission_, store::GetExtendedPermissionRecord(*store_, id_.Id));
    // The row is found by its id alone, so row 7 of another item would load here too. It is
    // answered with 4, so the reply does not tell that the row exists elsewhere.
    if (permission_.Permission.AppId != app_.Id) return Unexpected(NewApiUserError(4));
    return Ok();
  }

 protected:
  std::shared_ptr<store::Store> store_;
  Checker pc_;
  const accessRule rule_;
  const bool withRow_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  apicontext::DemandsTargetId id_;
  store::AppRecord app_;
  // Roles are compared as numbers and a smaller one is stronger: Owner comes before Editor, and
  // Editor before Viewer.
  AppRole requestorAppRole_ = AppRole::None;
  // Filled only when withRow_ is set; the list and the add must not read it.
  store::ExtendedPermissionRecord permission_;
};

// The add and the change: the body, its checks and the audit entry.
class principalEndpoint : public permissionEndpoint {
 public:
  principalEndpoint(std::shared_ptr<store::Store> store, Checker checker, accessRule rule, bool withRow)
      : permissionEndpoint(std::move(store), std::move(checker), rule, withRow) {}

  Status CheckInputLoads(const Context& ctx) override {
    static const std::set<std::string, std::less<>> known = {"principal_guid", "principal_type", "role",
                                                             "send_email"};
    return apicontext::JsonContentWithCheck(ctx, [&](std::string_view text) { return decodeInput(text, input_); },
                                            &known);
  }

  // Checks what needs no lookup first, then loads the principal. On success type_ is set and
  // either newUser_ or newGroup_ is filled, which the helpers below and both Handle methods depend
  // on.
  Status CheckInputValid() override {
    std::optional<AppRole> role = auth::authroles::AppRoleFromString(input_.Role);
    // Editor is a role that rows can hold, but it cannot be given here: the body has to say
    // "owner" or "viewer".
    if (!role || (*role != AppRole::Owner && *role != AppRole::Viewer)) return Unexpected(NewApiUserError(112));
    // Nobody may give a role stronger than their own unless their server role holds the privilege.
    // An editor giving owner has Owner < Editor and gets 23; an editor giving viewer passes.
    if (!holds(user_.Role, AuthPrivilege::ChangeAppPermissions) &&
        static_cast<int>(*role) < static_cast<int>(requestorAppRole_)) {
      return Unexpected(NewApiUserError(23));
    }
    const store::GUID& guid = input_.PrincipalGUID.G;
    // Reached for an absent or null principal_guid. Text that is no GUID has failed in decodeInput
    // already.
    if (guid.IsNil()) return Unexpected(NewApiUserErrorWithCustomMessage(3, Sprintf("invalid GUID: %s", guid.String())));
    auto [type, typeStatus] = store::PrincipalTypeFromString(input_.PrincipalType);
    if (!typeStatus) return Unexpected(NewApiUserError(152));
    type_ = type;
    if (type_ == store::PrincipalTypeUser) {
      auto user = store::GetUserByGuid(*store_, guid);
      // Only "not found" is turned into the code for an unknown user; a store failure is passed on
      // as it is.
      if (!user) return Unexpected(IsApiErrorCode(user.error(), 4) ? NewApiUserError(9) : user.error());
      newUser_ = std::move(*user);
      // Runs before the two checks below, so moving a row to a user who is already listed gives
      // 154 even if 34 or 33 would apply too.
      HY_TRY(refuseListedElsewhere(newUser_.PrincipalId, 154));
      // The owner's hold on the item comes from the item's own PrincipalId, so no row is made for
      // them.
      if (newUser_.PrincipalId == app_.PrincipalId) return Unexpected(NewApiUserError(34));
      HY_TRY_ASSIGN(auto serverRole, auth::authroles::AuthRoleFromString(newUser_.UserRole));
      // A viewer account can be given viewer and nothing more, whoever asks.
      if (serverRole == auth::authroles::AuthRoleViewer && *role != AppRole::Viewer) {
        return Unexpected(NewApiUserError(33));
      }
      return Ok();
    }
    auto group = store::GetGroupRecordByGuid(*store_, guid);
    if (!group) return Unexpected(IsApiErrorCode(group.error(), 4) ? NewApiUserError(153) : group.error());
    newGroup_ = std::move(*group);
    return refuseListedElsewhere(newGroup_.PrincipalId, 155);
  }

 protected:
  // Tells which of newUser_ and newGroup_ is filled, so this and the two accessors below mean
  // something only after CheckInputValid has passed.
  bool isUser() const { return type_ == store::PrincipalTypeUser; }
  store::PrincipalRecordId principalId() const { return isUser() ? newUser_.PrincipalId : newGroup_.PrincipalId; }
  const store::GUID& principalGuid() const { return isUser() ? newUser_.Guid : newGroup_.Guid; }

  // Called after the store write, so a failed write leaves no entry. The role is recorded as the
  // body spelled it.
  void auditAssignment() {
    if (isUser()) {
      auditing::AuditByUser(*store_, user_.User, store::AuditAction::AssignUserAppRole,
                            {{"subject", &newUser_}, {"object", &app_}}, newUser_.AuditDisplayName(), input_.Role,
                            app_.Guid.String(), app_.AuditIdentifier());
    } else {
      auditing::AuditByUser(*store_, user_.User, store::AuditAction::AssignGroupAppRole,
                            {{"subject", &newGroup_}, {"object", &app_}}, newGroup_.Name, input_.Role,
                            app_.Guid.String(), app_.AuditIdentifier());
    }
  }

  contentPermissionInputDTO input_;
  store::PrincipalType type_;
  store::UserRecord newUser_;
  store::GroupRecord newGroup_;

 private:
  // A change to a principal that already has a row of its own on the item.
  Status refuseListedElsewhere(store::PrincipalRecordId principal, ApiErrorCode code) {
    // An add skips this because the upsert replaces the role of a listed principal. A change that
    // keeps the row's principal skips it too, or the row would collide with itself.
    if (!withRow_ || principal == permission_.Permission.PrincipalId) return Ok();
    // A result means that the principal has a role on the item through another row; moving this
    // row to them would list them twice.
    if (store::GetAppPrincipalRole(*store_, app_.Id, principal)) return Unexpected(NewApiUserError(code));
    return Ok();
  }
};

class listEndpoint final : public permissionEndpoint {
 public:
  listEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : permissionEndpoint(std::move(store), std::move(checker), kRead, false) {}
  // Builds the array by joining finished records, so an item without rows gives "[]".
  ApiResult Handle() override {
    auto rows = store::GetAppPermissions(*store_, app_.Id);
    if (!rows) return errorResult(rows.error());
    std::string out = "[";
    for (const store::ExtendedPermissionRecord& p : *rows) {
      // The opening bracket is the first character, so a longer text means that a record came
      // before.
      if (out.size() > 1) out += ',';
      out += recordJson(p, app_.Guid);
    }
    return jsonResult(out + "]");
  }
};

class getEndpoint final : public permissionEndpoint {
 public:
  getEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : permissionEndpoint(std::move(store), std::move(checker), kRead, true) {}
  // CheckPath has loaded the row and matched it to the item, so nothing is left to look up.
  ApiResult Handle() override { return jsonResult(recordJson(permission_, app_.Guid)); }
};

class createEndpoint final : public principalEndpoint {
 public:
  createEndpoint(std::shared_ptr<store::Store> store, Checker checker,
                 std::shared_ptr<sharing::ContentSharingNotifier> notifier)
      : principalEndpoint(std::move(store), std::move(checker), kAdd, false), csn_(std::move(notifier)) {}

  // The row is written before the audit entry and the mail, so neither can report a share that was
  // not stored. The reply takes its role from the stored row.
  ApiResult Handle() override {
    auto row = store::UpsertPermission(*store_, app_.Id, principalId(), input_.Role);
    if (!row) return errorResult(row.error());
    auditAssignment();
    if (input_.SendEmail) notify();
    ApiResult r = jsonResult(recordJson(row->Id, app_.Guid, principalGuid(), type_, row->AppRole));
    // The upsert reports whether it inserted the row. Both outcomes are audited alike and differ
    // only in this status.
    r.Response = row->WasCreated ? 201 : 200;
    return r;
  }

 private:
  // Returns nothing on purpose for the reply: the share is stored by now, and a mail that fails
  // does not undo it.
  void notify() {
    // The fields go on the logger that is handed to the notifier, so its lines and the warning
    // below name the same item, sharer and recipient.
    zqlog::Fields fields{{"content_id", app_.Id}, {"content_guid", app_.Guid.String()}, {"sharer_id", user_.User->Id}};
    if (isUser()) {
      fields["recipient_id"] = newUser_.Id;
    } else {
      fields["group_id"] = newGroup_.Id.Underlying();
      fields["group_name"] = newGroup_.Name;
    }
    std::shared_ptr<zqlog::Logger> logger = zqlog::DefaultLogger()->WithFields(fields);
    Status s = isUser() ? csn_->NotifyDirectShareUser(logger, {user_.User, newUser_, app_})
                        : csn_->NotifyDirectShareGroup(logger, {user_.User, newGroup_, app_});
    if (!s) logger->Warnf("Failed to send share notification email: %s", s.error());
  }

  std::shared_ptr<sharing::ContentSharingNotifier> csn_;
};

class updateEndpoint final : public principalEndpoint {
 public:
  updateEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : principalEndpoint(std::move(store), std::move(checker), kChange, true) {}

  // Works on a copy of the loaded row, so the id and the item stay while the role and the
  // principal are replaced. The same id can thus pass to another user or group; the audit entry
  // and the reply name the new one.
  ApiResult Handle() override {
    store::PermissionRecord changed = permission_.Permission;
    changed.AppRole = input_.Role;
    changed.PrincipalId = principalId();
    if (Status s = store::UpdatePermissionRecord(*store_, changed); !s) return errorResult(s.error());
    auditAssignment();
    return jsonResult(recordJson(changed.Id, app_.Guid, principalGuid(), type_, changed.AppRole));
  }
};

class deleteEndpoint final : public permissionEndpoint {
 public:
  deleteEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : permissionEndpoint(std::move(store), std::move(checker), kRemove, true) {}

  // A removal has no body, so this stage compares roles instead. The row's role must not be
  // stronger than the caller's: an editor may remove a viewer row but gets 20 for an owner row.
  Status CheckInputValid() override {
    HY_TRY_ASSIGN(currentAppRole_, store::GetAppPrincipalRole(*store_, app_.Id, permission_.Permission.PrincipalId));
    if (!holds(user_.Role, AuthPrivilege::ChangeAppPermissions) &&
        static_cast<int>(currentAppRole_) < static_cast<int>(requestorAppRole_)) {
      return Unexpected(NewApiUserError(20));
    }
    return Ok();
  }

  ApiResult Handle() override {
    if (Status s = store::RemovePermissionRecord(*store_, permission_.Permission.Id); !s) return errorResult(s.error());
    // Uses the role read in CheckInputValid, since the row that held it is gone by now.
    const std::string role = auth::authroles::AppRoleAsString(currentAppRole_);
    if (permission_.Type == store::PrincipalTypeUser) {
      // Only the permission row was removed, so its principal can still be loaded to be named in
      // the audit entry.
      auto user = store::GetUserByGuid(*store_, permission_.PrincipalGUID);
      if (!user) return errorResult(user.error());
      auditing::AuditByUser(*store_, user_.User, store::AuditAction::RemoveUserAppRole,
                            {{"subject", &*user}, {"object", &app_}}, user->AuditDisplayName(), role,
                            app_.Guid.String(), app_.AuditIdentifier());
    } else {
      auto group = store::GetGroupRecordByGuid(*store_, permission_.PrincipalGUID);
      if (!group) return errorResult(group.error());
      auditing::AuditByUser(*store_, user_.User, store::AuditAction::RemoveGroupAppRole,
                            {{"subject", &*group}, {"object", &app_}}, group->Name, role, app_.Guid.String(),
                            app_.AuditIdentifier());
    }
    return apps::v1::noContentResult();
  }

 private:
  AppRole currentAppRole_ = AppRole::None;
};


}  // namespace

LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return router::invoker::LayeredFactoryOf<listEndpoint>(std::move(store), std::move(checker));
}

// The only route given the notifier. A change accepts "send_email" in its body as well but does
// not act on it.
LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store, Checker checker,
                                        std::shared_ptr<sharing::ContentSharingNotifier> notifier) {
  return router::invoker::LayeredFactoryOf<createEndpoint>(std::move(store), std::move(checker),
                                                           std::move(notifier));
}

LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return router::invoker::LayeredFactoryOf<getEndpoint>(std::move(store), std::move(checker));
}

LayeredEndpointFactory NewUpdateFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return router::invoker::LayeredFactoryOf<updateEndpoint>(std::move(store), std::move(checker));
}

LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return router::invoker::LayeredFactoryOf<deleteEndpoint>(std::move(store), std::move(checker));
}

}  // namespace halyard::api::content_permissions::v1
