#include "auth/providers/baseprovider/baseprovider.h"

#include <algorithm>

#include "caches/identity.h"
#include "locations/server_address.h"
#include "store/errors.h"
#include "store/groups.h"
#include "store/users.h"
#include "util/text_helpers.h"

namespace halyard::auth::providers::baseprovider {

std::shared_ptr<const config::Configuration> Settings() {
  if (auto cfg = config::Config()) return cfg;
  static const std::shared_ptr<const config::Configuration> defaults = [] {
    auto d = config::NewDefaultConfiguration();
    return d ? std::shared_ptr<const config::Configuration>(*d) : nullptr;
  }();
  return defaults;
}

authcontext::ProviderAttributes CredentialAttributes(const config::Configuration& cfg, bool webSudo,
                                                     Duration webSudoDuration) {
  authcontext::ProviderAttributes a;
  a.HandlesCredentials = a.HandlesLogin = a.UsesHeaders = a.SupportsBasicAuth = true;
  a.SupportsChallenge = cfg.Authentication.ChallengeResponseEnabled;
  a.WebSudoMode = webSudo;
  a.WebSudoModeDuration = webSudoDuration;
  a.Profile.UniqueUsernames = true;
  auto editable = authcontext::NewUserInfoEditableByFromType(cfg.Authorization.UserInfoEditableBy.String());
  a.Profile.NameEditableBy = a.Profile.EmailEditableBy = a.Profile.UsernameEditableBy = a.Profile.RoleEditableBy =
      editable;
  return a;
}

Result<store::UserRecord> UserCreatedMeanwhile(store::Store& db, const Error& err, const store::ProviderKey& key) {
  // The store's own check gives error 76; an insert that lost the race on
  // PostgreSQL trips the key's unique index instead.
  if (!errors::Is(err, store::DuplicateUserKey) && !store::isUniqueConstraintError(err)) return Unexpected(err);
  auto other = store::GetUserByProviderKey(db, key);
  // Another unique column refused it: the store's answer stands.
  if (!other) return Unexpected(err);
  return other;
}

Status RedirectToLoginPage(const authcontext::Request& r, authcontext::LoginResult& result) {
  HY_TRY_ASSIGN(locations::ServerAddress address, locations::NewServerAddressFromRequest(r.Incoming()));
  result.RedirectPath = address.DashboardLogin(r.Query());
  return Ok();
}

Result<bool> DatabaseGroups::IsMemberOf(const store::ProviderKey& user, const std::vector<store::ProviderKey>& groups) {
  return caches::IsMemberInGroups(*store_, user, groups);
}

Result<std::vector<store::UserRecord>> DatabaseGroups::ListMembers(const store::ProviderKey& group, int limit) {
  HY_TRY_ASSIGN(store::GroupRecord g, store::GetGroupRecordByProviderKey(*store_, group, true));
  std::vector<store::UserRecord> members = std::move(g.Users).value_or(std::vector<store::UserRecord>{});
  if (limit >= 0 && static_cast<size_t>(limit) < members.size()) members.resize(static_cast<size_t>(limit));
  return members;
}

Result<std::vector<store::GroupRecord>> DatabaseGroups::SearchGroups(std::string_view prefix, int limit) {
  store::NullString filter;
  filter.String = std::string(prefix);
  filter.Valid = !util::TrimSpace(prefix).empty();
  store::paging::OffsetParams page;
  page.PageNumber = 1;
  page.PageSize = limit;
  page.AscOrder = true;
  HY_TRY_ASSIGN(store::PagedGroupRecords found, store::ListGroups(*store_, filter, 0, page));
  return std::move(found.Groups);
}

Status validateGroups(store::StatementRunner& db, bool groupsEnabled, bool externalOwner) {
  store::GroupCountMode mode = !groupsEnabled   ? store::GroupCountMode::GroupCountAll
                               : externalOwner ? store::GroupCountMode::GroupCountLocal
                                               : store::GroupCountMode::GroupCountRemote;
  HY_TRY_ASSIGN(int64_t count, store::CountGroups(db, mode));
  if (count == 0) return Ok();
  switch (mode) {
    case store::GroupCountMode::GroupCountAll:
      return Unexpected(errors::New(
          "disabling groups is not effective when there are still groups present. Remove all groups to completely "
          "disable group support"));
    case store::GroupCountMode::GroupCountLocal:
      return Unexpected(errors::New(
          "groups managed by users are present and may not be effective. Remove these groups or manually remove "
          "their owners with the 'accountctl' CLI tool"));
    default:
      return Unexpected(errors::New(
          "groups managed by the authentication provider are present and may not be effective. Remove these groups "
          "or manually assign owners with the 'accountctl' CLI tool"));
  }
}

std::shared_ptr<DatabaseGroups> newDatabaseGroups(std::shared_ptr<store::Store> store, bool groupsEnabled,
                                                  bool externalMembers, bool externalId, bool externalSearch,
                                                  bool externalOwner, zqlog::Logger* logger) {
  if (Status s = validateGroups(*store, groupsEnabled, externalOwner); !s) {
    if (logger) {
      logger->Warnf("Warning: %s", s.error().Message());
    } else {
      zqlog::DefaultLogger()->Warnf("Warning: %s", s.error().Message());
    }
    groupsEnabled = true;
  }
  authcontext::ProviderGroupAttributes a;
  a.GroupsEnabled = groupsEnabled;
  a.ExternalGroupSearch = externalSearch;
  a.ExternalGroupMembers = externalMembers;
  a.ExternalGroupId = externalId;
  a.ExternalGroupOwner = externalOwner;
  return std::make_shared<DatabaseGroups>(std::move(store), a);
}

std::shared_ptr<DatabaseGroups> NewDatabaseLocalGroups(std::shared_ptr<store::Store> store, bool userGroups,
                                                       zqlog::Logger* logger) {
  return newDatabaseGroups(std::move(store), userGroups, false, false, false, false, logger);
}

std::shared_ptr<DatabaseGroups> NewDatabaseLocalGroupsRemoteMembers(std::shared_ptr<store::Store> store,
                                                                    bool groupProvisioning, bool groupsByUniqueId,
                                                                    zqlog::Logger* logger) {
  return newDatabaseGroups(std::move(store), true, true, groupsByUniqueId, false, groupProvisioning, logger);
}

std::shared_ptr<DatabaseGroups> NewDatabaseRemoteGroups(std::shared_ptr<store::Store> store, zqlog::Logger* logger) {
  return newDatabaseGroups(std::move(store), true, true, true, true, true, logger);
}

std::shared_ptr<challenge::Enforcer> BaseChallengeHandler::ChallengeHandler() {
  std::call_once(once_, [this] { enforcer_ = challenge::GetChallengeEnforcer(); });
  return enforcer_;
}

std::shared_ptr<authcontext::MembershipUpdater> ProviderBase::GetMembershipUpdater() {
  return groups_ ? groups_->GetMembershipUpdater() : nullptr;
}

authcontext::ProviderGroupAttributes ProviderBase::GroupAttributes() {
  return groups_ ? groups_->GroupAttributes() : authcontext::ProviderGroupAttributes{};
}

Result<bool> ProviderBase::IsMemberOf(const store::ProviderKey& user, const std::vector<store::ProviderKey>& groups) {
  if (!groups_) return false;
  return groups_->IsMemberOf(user, groups);
}

Result<std::vector<store::UserRecord>> ProviderBase::ListMembers(const store::ProviderKey& group, int limit) {
  if (!groups_) return std::vector<store::UserRecord>{};
  return groups_->ListMembers(group, limit);
}

Result<std::vector<store::GroupRecord>> ProviderBase::RemoteSearchGroups(std::string_view prefix, int limit) {
  if (!groups_) return std::vector<store::GroupRecord>{};
  return groups_->RemoteSearchGroups(prefix, limit);
}

Result<std::vector<store::GroupRecord>> ProviderBase::SearchGroups(std::string_view prefix, int limit) {
  if (!groups_) return std::vector<store::GroupRecord>{};
  return groups_->SearchGroups(prefix, limit);
}

Result<std::vector<authcontext::ScoredUser>> ProviderBase::SearchUsers(int64_t actor, std::string_view query,
                                                                      int limit) {
  if (!users_) return std::vector<authcontext::ScoredUser>{};
  return users_->SearchUsers(actor, query, limit);
}

}  // namespace halyard::auth::providers::baseprovider
