#include "auth/providers/groupmanagement/groupmanagement.h"

#include <set>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/providers/providerkey/providerkey.h"
#include "store/errors.h"
#include "store/groups.h"
#include "util/text_helpers.h"

namespace halyard::auth::providers::groupmanagement {

const Error ErrCompleteGroupsNeedUniqueId =
    errors::New("provisioning complete groups requires groups identified by UniqueID");

namespace {

const store::AuditActorSystem kActor{"Auth Provider"};
constexpr size_t kVisibleIdChars = 8;

bool isNotFound(const Error& err) { return api::IsApiErrorCode(err, 4); }

// The store refused a second group of the same key or name.
bool isDuplicate(const Error& err) {
  return errors::Is(err, store::DuplicateGroupKey) || errors::Is(err, store::ErrorUniqueConstraint);
}

class provisioner final : public GroupProvisioner {
 public:
  provisioner(store::Store& db, store::UserRecord user, bool groupsEnabled, config::CommonGroupProvisioning p,
              std::shared_ptr<const zqlog::DebugLogger> logger)
      : store_(db),
        user_(std::move(user)),
        groupsEnabled_(groupsEnabled),
        provisioning_(p),
        logger_(logger ? std::move(logger) : zqlog::NewDebugLogger(0)) {}

  void DisallowUserGroupsRemoval() override { allowRemoval_ = false; }

  GroupNameOrUniqueIdSource SetGroupsForProvisioning(const std::vector<store::GroupRecord>& remoteGroups) override {
    std::map<std::string, store::GroupRecord> groups;
    for (const store::GroupRecord& g : remoteGroups) groups[g.ProviderKey.String()] = g;
    groups_ = std::move(groups);
    std::vector<std::string> keys;
    for (const auto& [key, g] : *groups_) keys.push_back(key);
    return [keys] { return Result<std::vector<std::string>>(keys); };
  }

  Status UpdateGroupMembership(const GroupNameOrUniqueIdSource& source) override {
    if (groups_ && !provisioning_.GroupsByUniqueId) return Unexpected(ErrCompleteGroupsNeedUniqueId);
    if (!groupsEnabled_) return Ok();
    HY_TRY_ASSIGN(std::vector<std::string> requested, source());
    HY_TRY_ASSIGN(std::vector<store::GroupRecord> current, store::ListUserGroups(store_, user_.Id));
    std::set<std::string> have, want(requested.begin(), requested.end());
    for (const store::GroupRecord& g : current) have.insert(identity(g));

    auto add = [&](store::Store& tx) { return addUserToGroups(tx, have, want); };
    raced_ = false;
    Status added = store::InTransaction(store_, add);
    // On PostgreSQL the refused insert ends the whole transaction: the
    // step runs again in a new one, where the other login's group is found.
    if (!added && raced_ && !store_.InTransaction()) added = store::InNewTransaction(store_, add);
    HY_TRY(added);
    if (!allowRemoval_) return Ok();
    return store::InTransaction(store_, [&](store::Store& tx) { return removeUserFromGroups(tx, have, want); });
  }

 private:
  std::string identity(const store::GroupRecord& g) const {
    return provisioning_.GroupsByUniqueId ? g.ProviderKey.String() : g.Name;
  }

  Result<store::GroupRecord> lookup(store::Store& tx, const std::string& id) {
    if (provisioning_.GroupsByUniqueId) return store::GetGroupRecordByProviderKey(tx, store::ProviderKey(id), false);
    return store::GetGroupByName(tx, id);
  }

  Status addUserToGroups(store::Store& tx, const std::set<std::string>& have, const std::set<std::string>& want) {
    for (const std::string& id : want) {
      if (have.contains(id)) continue;
      if (provisioning_.GroupsAutoProvision) HY_TRY(store::LockGroupIdentity(tx, id));
      auto group = lookup(tx, id);
      if (!group && !isNotFound(group.error())) return Unexpected(group.error());
      if (!group && !provisioning_.GroupsAutoProvision) {
        logger_->Debugf("auth provider requested membership for user '%s' in non-existent group '%s'\n",
                        user_.Guid.String(), id);
        continue;
      }
      if (!group) {
        group = createGroup(tx, id);
        HY_TRY(group);
      } else {
        HY_TRY(updateGroup(tx, *group));
      }
      Status joined = store::AddGroupMember(tx, group->Id, user_.Id);
      if (!joined && api::IsApiErrorCode(joined.error(), 16)) continue;
      HY_TRY(joined);
      auditing::AuditBySystem(tx, kActor, store::AuditAction::AddGroupMember,
                              {{"subject", &*group}, {"object", &user_}}, user_.AuditDisplayName(), group->Name);
    }
    return Ok();
  }

  Result<store::GroupRecord> createGroup(store::Store& tx, const std::string& id) {
    store::GroupRecord group;
    if (groups_ && groups_->contains(id)) {
      group = groups_->at(id);
    } else if (provisioning_.GroupsByUniqueId) {
      group.ProviderKey = store::ProviderKey(id);
      group.Name = MaskedGroupName(id);
    } else {
      HY_TRY_ASSIGN(std::string key, providerkey::GenerateRandomProviderKey());
      group.ProviderKey = store::ProviderKey(key);
      group.Name = id;
    }
    if (Status created = store::CreateGroupRecord(tx, group); !created) {
      if (!isDuplicate(created.error())) return Unexpected(created.error());
      // Another login created it after our lookup.
      raced_ = true;
      return lookup(tx, id);
    }
    auditing::AuditBySystem(tx, kActor, store::AuditAction::AddGroup, {{"object", &group}}, group.Name);
    return group;
  }

  Status updateGroup(store::Store& tx, store::GroupRecord& local) {
    if (!groups_) return Ok();
    auto remote = groups_->find(local.ProviderKey.String());
    if (remote == groups_->end()) return Ok();
    const store::GroupRecord& r = remote->second;
    if (r.DN.String == local.DN.String && r.Name == local.Name) return Ok();
    const store::GroupRecord before = local;
    local.DN.String = r.DN.String;
    local.DN.Valid = true;
    local.Name = r.Name;
    HY_TRY(store::UpdateGroupRecord(tx, local));
    auditing::AuditChangeObjectBySystem(tx, kActor, store::AuditAction::EditGroup, before, local, local.Name);
    return Ok();
  }

  Status removeUserFromGroups(store::Store& tx, const std::set<std::string>& have, const std::set<std::string>& want) {
    for (const std::string& id : have) {
      if (want.contains(id)) continue;
      auto group = lookup(tx, id);
      if (!group && isNotFound(group.error())) continue;
      HY_TRY(group);
      Status left = store::RemoveGroupMember(tx, group->Id, user_.Id);
      if (!left && api::IsApiErrorCode(left.error(), 17)) continue;
      HY_TRY(left);
      auditing::AuditBySystem(tx, kActor, store::AuditAction::RemoveGroupMember,
                              {{"subject", &*group}, {"object", &user_}}, user_.AuditDisplayName(), group->Name);
    }
    return Ok();
  }

  store::Store& store_;
  store::UserRecord user_;
  bool groupsEnabled_;
  config::CommonGroupProvisioning provisioning_;
  std::shared_ptr<const zqlog::DebugLogger> logger_;
  std::optional<std::map<std::string, store::GroupRecord>> groups_;
  bool allowRemoval_ = true;
  bool raced_ = false;
};

}  // namespace

std::unique_ptr<GroupProvisioner> NewGroupProvisioner(store::Store& store, store::UserRecord user, bool groupsEnabled,
                                                      config::CommonGroupProvisioning provisioning,
                                                      std::shared_ptr<const zqlog::DebugLogger> logger) {
  return std::make_unique<provisioner>(store, std::move(user), groupsEnabled, provisioning, std::move(logger));
}

std::vector<std::string> ToGroupNameList(std::string_view value, std::string_view separator) {
  std::vector<std::string> pieces;
  if (separator.empty()) {
    // One piece per character, a multi-byte one kept whole.
    for (size_t i = 0; i < value.size();) {
      size_t n = 1;
      while (i + n < value.size() && (static_cast<unsigned char>(value[i + n]) & 0xC0) == 0x80) ++n;
      pieces.emplace_back(value.substr(i, n));
      i += n;
    }
  } else {
    for (size_t start = 0;;) {
      size_t at = value.find(separator, start);
      pieces.emplace_back(value.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + separator.size();
    }
  }
  std::vector<std::string> out;
  for (const std::string& p : pieces) {
    std::string trimmed(util::TrimSpace(p));
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

std::string MaskedGroupName(std::string_view uniqueId) {
  if (uniqueId.size() <= kVisibleIdChars) return std::string(uniqueId);
  return std::string(uniqueId.substr(0, kVisibleIdChars)) + std::string(uniqueId.size() - kVisibleIdChars, '*');
}

}  // namespace halyard::auth::providers::groupmanagement
