// The membership transferrer: moves what a user or a group holds on other
// people's things (content permissions, variant subscriptions, group
// memberships, a group's members) to another user or group inside the
// caller's open transaction, settling conflicts with what the target
// already holds and auditing each change as the user manager. It keeps the
// counts and flags its summary and completion lines are printed from.
#pragma once

#include <cstdint>

#include "auth/authroles/app_role.h"
#include "store/app_record.h"
#include "store/audit_object.h"
#include "store/group_record.h"
#include "store/store.h"
#include "store/user_record.h"
#include "store/variants.h"
#include "util/errors.h"

namespace halyard::accountctl::internal {

// The actor of every entry the user manager writes.
inline const store::AuditActorSystem kUserManager{"User manager"};

class membershipTransferrer {
 public:
  virtual ~membershipTransferrer() = default;
  // Announces a group transfer; nothing in user mode.
  virtual void logTransfers() = 0;
  virtual void reportComplete() = 0;
  virtual void reportCount() = 0;
  // Group mode on; source carries its member list as looked up.
  virtual void setGroupRecords(const store::GroupRecord& source, const store::GroupRecord& target) = 0;
  // Group mode off.
  virtual void setUserRecords(const store::UserRecord& source, const store::UserRecord& target) = 0;
  [[nodiscard]] virtual Status transferGroupAppPermissions(store::Store& tx) = 0;
  [[nodiscard]] virtual Status transferGroupMembers(store::Store& tx) = 0;
  [[nodiscard]] virtual Status transferGroupMemberships(store::Store& tx, const store::GroupRecord& group) = 0;
  [[nodiscard]] virtual Status transferUserAppPermissions(store::Store& tx, const store::AppRecord& app) = 0;
  [[nodiscard]] virtual Status transferVariantSubscriptions(store::Store& tx, const store::Variant& variant,
                                                            const store::GUID& appGuid) = 0;
};

// The one implementation. Counters and flags only grow: permissions and
// memberships record that a step ran, not that it was asked for. A
// user-mode step in group mode (or the reverse) ends the process.
class simpleMembershipTransferrer final : public membershipTransferrer {
 public:
  void logTransfers() override;
  void reportComplete() override;
  void reportCount() override;
  void setGroupRecords(const store::GroupRecord& source, const store::GroupRecord& target) override;
  void setUserRecords(const store::UserRecord& source, const store::UserRecord& target) override;
  [[nodiscard]] Status transferGroupAppPermissions(store::Store& tx) override;
  [[nodiscard]] Status transferGroupMembers(store::Store& tx) override;
  [[nodiscard]] Status transferGroupMemberships(store::Store& tx, const store::GroupRecord& group) override;
  [[nodiscard]] Status transferUserAppPermissions(store::Store& tx, const store::AppRecord& app) override;
  [[nodiscard]] Status transferVariantSubscriptions(store::Store& tx, const store::Variant& variant,
                                                    const store::GUID& appGuid) override;

  int64_t groupMembershipsTransferred = 0;
  int64_t appPermissionsTransferred = 0;
  int64_t variantSubscriptionsTransferred = 0;
  bool permissionExceptions = false;
  bool subscriptionsExceptions = false;
  bool permissions = false;
  bool memberships = false;
  bool groups = false;

 private:
  // The source's role handed to the target principal: a new row when it
  // has none, its viewer row raised, an editor or owner row kept. Returns
  // whether a row was written (the caller audits it).
  Result<bool> stageTargetRole(store::Store& tx, const store::AppRecord& app, store::PrincipalRecordId target,
                               auth::authroles::AppRole sourceRole, auth::authroles::AppRole targetRole, const char* creationKind,
                               const std::string& targetName);

  store::UserRecord sourceUserRecord_;
  store::UserRecord targetUserRecord_;
  store::GroupRecord sourceGroupRecord_;
  store::GroupRecord targetGroupRecord_;
};

}  // namespace halyard::accountctl::internal
