/*
 * Resolves the content a request names, checks the fields and settings of a content record, clears
 * what some callers may not see, and works out which content a user reaches through groups. A path
 * value goes through TargetFromPath first and then ResolveToApp, which reads the target that the
 * former filled. The checks stop at their first failure, so their order decides which API error is
 * reported. They only read the record, while the Hide functions change it in place.
 * AppsIndirectlyVisibleBy joins stored group grants with answers from a GroupMembership and keeps
 * those answers for a single call.
 */
#include "api/apps/v0/apps_api.h"

#include <algorithm>
#include <map>
#include <set>

#include "api/api_error.h"
#include "api/apicontext/binding.h"
#include "api/apps/helpers/content_fields.h"
#include "api/apps/helpers/resource_limits.h"
#include "auth/authcontext/provider.h"
#include "auth/privileges.h"
#include "caches/content.h"
#include "config/scheduler.h"
#include "cruntime/permissions/permissions.h"
#include "launcher/job_info.h"
#include "launcher/service_accounts.h"
#include "store/apps.h"
#include "util/fmt.h"

namespace halyard::api::apps::v0 {

using auth::authroles::AppRole;

// AllowedIdType has to be set before Setup parses the path value. It is read from the
// configuration on each call, and a missing configuration is a plain error, not an API error.
Status TargetFromPath(const Context& ctx, apicontext::DemandsTargetIdOrGUID& target) {
  auto cfg = config::Config();
  if (!cfg) return Unexpected(errors::New("no configuration"));
  target.AllowedIdType = cfg->Server.AppURIType.String();
  return target.Setup(ctx);
}

Result<store::AppRecord> ResolveToApp(store::StatementRunner& db, apicontext::DemandsTargetIdOrGUID& target) {
  // An Id of zero or below means the path gave a GUID. Either way the target ends up with both
  // identifiers, so later code need not know which form was used.
  if (target.Id > 0) {
    HY_TRY_ASSIGN(store::AppRecord app, caches::GetAppRecord(db, target.Id));
    target.Id = app.Id;
    target.GUID = app.Guid;
    return app;
  }
  HY_TRY_ASSIGN(store::AppRecord app, caches::GetAppByGuid(db, target.GUID));
  target.Id = app.Id;
  return app;
}

// A null title or default image is skipped as not given, while name and description are plain
// strings and are always checked.
Status EnforceCommonCUAppFieldConstraints(const store::AppRecord& record) {
  HY_TRY(helpers::EnforceValidContentName(record.Name));
  if (record.Title.Valid) HY_TRY(helpers::EnforceValidContentTitle(record.Title.String));
  HY_TRY(helpers::EnforceValidContentDescription(record.Description));
  if (record.DefaultImageName.Valid) {
    const std::string& name = record.DefaultImageName.String;
    // Once the image name is given it may be neither empty nor contain whitespace from this set,
    // even in the middle: "my image" gives 193.
    if (name.empty() || name.find_first_of(" \t\n\b\f\r") != std::string::npos) {
      return Unexpected(NewApiUserError(193));
    }
  }
  return Ok();
}

Status EnforceProcessConstraints(const store::AppRecord& r, const config::Configuration& cfg) {
  // The bounds depend on the content's mode, so a record whose AppMode is not yet filled in would
  // be measured against the wrong entry.
  const config::SchedulerConfig s = config::GetSchedulerDefaults(cfg, r.AppMode);
  if (r.MinProcesses.Valid) HY_TRY(helpers::EnforceMinProcesses(r.MinProcesses.Int64, s));
  if (r.MaxProcesses.Valid) HY_TRY(helpers::EnforceMaxProcesses(r.MaxProcesses.Int64, s));
  // One given side is enough to compare the pair, because the other comes from the scheduler's
  // defaults. With a default maximum of 3, a record giving only a minimum of 4 fails with 114.
  if (r.MinProcesses.Valid || r.MaxProcesses.Valid) {
    HY_TRY(helpers::EnforceMinMaxProcessesStore(r.MinProcesses, r.MaxProcesses, s));
  }
  if (r.MaxConnsPerProcess.Valid && r.MaxConnsPerProcess.Int64 <= 0) return Unexpected(NewApiUserError(239));
  if (r.MemoryLimit.Valid) HY_TRY(helpers::EnforceMemoryLimit(r.MemoryLimit.Int64, s));
  // Requests and accelerators are scheduled only by a cluster.
  if (!cfg.IsOffHostExecution()) return Ok();
  if (r.MemoryRequest.Valid) HY_TRY(helpers::EnforceMemoryRequest(r.MemoryRequest.Int64, s));
  // The comparison follows the single checks, so a value out of range is reported as such before
  // it is compared. A limit given alone can fail too: 100 against a default request of 200 gives
  // 185.
  if (r.MemoryRequest.Valid || r.MemoryLimit.Valid) {
    HY_TRY(helpers::EnforceMemoryRequestLimitStore(r.MemoryRequest, r.MemoryLimit, s));
  }
  if (r.CPURequest.Valid) HY_TRY(helpers::EnforceCPURequest(r.CPURequest.Float64, s));
  if (r.CPULimit.Valid) HY_TRY(helpers::EnforceCPULimit(r.CPULimit.Float64, s));
  if (r.CPURequest.Valid || r.CPULimit.Valid) {
    HY_TRY(helpers::EnforceCPURequestLimitStore(r.CPURequest, r.CPULimit, s));
  }
  // The maximum comes from the mode's scheduler entry, and 0 there admits only a count of 0.
  if (r.AMDGPULimit.Valid) {
    HY_TRY(helpers::enforceGPULimit(r.AMDGPULimit.Int64, s.MaxAMDGPULimit, helpers::kAMDGPUInvalidCode,
                                    helpers::kAMDGPUOverLimitCode));
  }
  if (r.NvidiaGPULimit.Valid) {
    HY_TRY(helpers::enforceGPULimit(r.NvidiaGPULimit.Int64, s.MaxNvidiaGPULimit, helpers::kNvidiaGPUInvalidCode,
                                    helpers::kNvidiaGPUOverLimitCode));
  }
  return Ok();
}

// The role name is compared exactly, including its case.
bool IsAdministrator(const auth::authroles::AuthRole& role) { return role.String() == "administrator"; }

Status ValidateDefaultSelectionForRole(const config::Configuration& cfg, const auth::authroles::AuthRole& role) {
  if (cfg.Applications.DefaultEnvironmentSelectionEnabled || IsAdministrator(role)) return Ok();
  return Unexpected(NewApiUserError(22));
}

Status ValidateDefaultEnvironmentChoice(store::Store& db, const config::Configuration& cfg,
                                        const apicontext::DemandsUser& caller, const store::NullGUID& environment) {
  HY_TRY(ValidateDefaultSelectionForRole(cfg, caller.Role));
  if (!cfg.EarlyAccess.ExecutionEnvironmentsAccessControl) return Ok();
  std::optional<store::GUID> env;
  // A null and a nil GUID both reach the permission check as no environment at all.
  if (environment.Valid && !environment.GUID.IsNil()) env = environment.GUID;
  Status s = cruntime::permissions::CheckUserHasPermissionForEnvironment(db, caller.Role, caller.User, env);
  // Only a refusal becomes a user error. Other failures, such as one from the store, keep their
  // own error and are not shown as a lack of permission.
  if (!s && errors::Is(s.error(), cruntime::permissions::ErrPermissionDenied)) {
    return Unexpected(NewApiUserErrorWithCustomMessage(22, s.error().Message()));
  }
  return s;
}

Status ValidateK8sServiceAccount(const std::string& name, const launcher::ServiceAccountManager* manager) {
  if (!launcher::EnforceValidServiceAccountName(name)) return Unexpected(NewApiUserError(176));
  // Without a manager no account can be confirmed, so even a well-formed name gives 178.
  if (!manager || !manager->IsValid(name)) return Unexpected(NewApiUserError(178));
  return Ok();
}

void HideEmailAddresses(store::FullAppRecord& record) {
  record.Auth.OwnerEmail = {};
  for (store::UserAppPrincipal& u : record.Users) u.User.Email.clear();
  for (store::GroupAppPrincipal& g : record.Groups) {
    // Owner and Users of a group may be absent, so both are tested before they are dereferenced.
    if (g.Group.Owner) g.Group.Owner->Email.clear();
    if (g.Group.Users) {
      for (store::UserRecord& m : *g.Group.Users) m.Email.clear();
    }
  }
}

void HideRuntimeKeys(store::AppRecord& a) {
  a.EnvironmentGuid = {};
  a.ClusterName = {};
  a.ImageName = {};
  a.IsContainer = {};
  a.DefaultEnvironmentGuid = {};
  a.DefaultImageName = {};
  a.ServiceAccountName = {};
  a.RVersion = {};
  a.PyVersion = {};
  a.ScrivelVersion = {};
  a.REnvironmentManagement = {};
  a.DefaultREnvironmentManagement = {};
  a.PyEnvironmentManagement = {};
  a.DefaultPyEnvironmentManagement = {};
}

Status AppDemandsCredentials::Setup(const Context& c) {
  // The underlying error is dropped in favour of code 24, and ctx keeps its background value when
  // this fails. Api is not set here; the caller fills it.
  if (!DemandsUser.Setup(c)) return Unexpected(NewApiUserError(24));
  ctx = c;
  return Ok();
}

Result<apitypes::AppPrincipal> NewPrincipalFromCtx(const Context& ctx,
                                                   const auth::authroles::AuthRole& creatorUserRole,
                                                   AppRole creatorAppRole) {
  apitypes::AppPrincipal p;
  HY_TRY(apicontext::JsonContentWithCheck(
      ctx, [&](std::string_view text) { return p.UnmarshalJSON(text); }, nullptr));
  if (p.Role.empty()) p.Role = "viewer";
  // The name is checked before the privilege below, so an unknown role fails even for callers who
  // may grant anything.
  const std::optional<AppRole> wanted = auth::authroles::AppRoleFromString(p.Role);
  if (!wanted) return Unexpected(NewApiUserErrorWithCustomMessage(25, "Unrecognized app role."));
  if (auth::RoleHasPrivilege(creatorUserRole, auth::AuthPrivilege::ChangeAppPermissions)) return p;
  // Smaller enum values are stronger roles. Granting a role equal to the caller's own is allowed;
  // only a smaller value gives 23.
  if (static_cast<int>(*wanted) < static_cast<int>(creatorAppRole)) return Unexpected(NewApiUserError(23));
  return p;
}

namespace {

// Ids as a list is printed: "[3 5 8]".
std::string idList(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + std::to_string(ids[i]);
  return out + "]";
}

// Passes each question straight on without remembering answers; that is left to the caller. The
// shared_ptr keeps the provider alive as long as this object.
class providerMembership final : public GroupMembership {
 public:
  explicit providerMembership(std::shared_ptr<auth::authcontext::AuthProvider> p) : p_(std::move(p)) {}
  Result<bool> IsMemberOf(const store::ProviderKey& user, const std::vector<store::ProviderKey>& groups) override {
    return p_->IsMemberOf(user, groups);
  }

 private:
  std::shared_ptr<auth::authcontext::AuthProvider> p_;
};

}  // namespace

std::shared_ptr<GroupMembership> MembershipOf(std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return std::make_shared<providerMembership>(std::move(provider));
}

Result<IndirectlyVisible> AppsIndirectlyVisibleBy(zqlog::DebugLogger& visibilityLogger, store::StatementRunner& db,
                                                  GroupMembership& provider,
                                                  const store::ProviderKey& userProviderKey, AppRole minRole,
                                                  const std::vector<int64_t>& apps, size_t max) {
  IndirectlyVisible out;
  // With max 0 the loop below would not run, so returning here only saves the query for the
  // grants.
  if (max == 0 || apps.empty()) return out;
  std::map<int64_t, size_t> place;
  // Maps an id to its position among the candidates; emplace keeps the first position of a
  // repeated id.
  for (size_t i = 0; i < apps.size(); ++i) place.emplace(apps[i], i);
  HY_TRY_ASSIGN(std::vector<store::AppGroupPair> pairs, store::GetAppsGroupsKeys(db, minRole));

  std::set<int64_t> visible;
  std::map<std::string, bool> asked;  // this call's memberships, by group key
  size_t found = 0;
  while (out.examined < apps.size() && found < max) {
    const size_t begin = out.examined;
    // Five candidates with max 2 give the chunks 0-1, 2-3 and 4. The count is tested only between
    // chunks, so found can end above max: one hit in the first chunk and two in the second make
    // three.
    const size_t end = std::min(apps.size(), begin + max);
    // The chunk's grants, in the store's order.
    std::vector<std::string> groupOrder;
    std::map<std::string, std::vector<int64_t>> appsOfGroup;
    std::map<int64_t, std::vector<std::string>> groupsOfApp;
    for (const store::AppGroupPair& pair : pairs) {
      auto at = place.find(pair.AppId);
      if (at == place.end() || at->second < begin || at->second >= end) continue;
      const std::string& key = pair.GroupKey.String();
      auto [it, fresh] = appsOfGroup.try_emplace(key);
      if (fresh) groupOrder.push_back(key);
      it->second.push_back(pair.AppId);
      groupsOfApp[pair.AppId].push_back(key);
    }
    if (groupOrder.empty()) {
      out.examined = end;
      continue;
    }
    // Groups of earlier candidates first; of two with the same first
    // candidate, the one reaching more candidates.
    std::stable_sort(groupOrder.begin(), groupOrder.end(), [&](const std::string& a, const std::string& b) {
      const size_t pa = place[appsOfGroup[a].front()], pb = place[appsOfGroup[b].front()];
      if (pa != pb) return pa < pb;
      return appsOfGroup[a].size() > appsOfGroup[b].size();
    });
    // A candidate is decided once it is visible or all its groups are known.
    const auto advance = [&] {
      // Stops at the first candidate that is not visible and still has a group nobody asked about.
      // Empty keys are ignored, as the loop below skips them and they would otherwise block the
      // candidate for good.
      while (out.examined < end) {
        const int64_t id = apps[out.examined];
        if (visible.contains(id)) {
          ++found;
        } else {
          for (const std::string& g : groupsOfApp[id]) {
            if (!g.empty() && !asked.contains(g)) return;
          }
        }
        ++out.examined;
      }
    };
    for (const std::string& key : groupOrder) {
      if (key.empty()) continue;
      auto known = asked.find(key);
      if (known == asked.end()) {
        // Asks about one group at a time, because an answer for several together would not say
        // which group's content to mark visible. A failed question ends the whole call instead of
        // counting as no.
        auto member = provider.IsMemberOf(userProviderKey, {store::ProviderKey(key)});
        if (!member) {
          return Unexpected(NewServerErrorFromString(
              Sprintf("failed to obtain the user's group membership: %s", member.error().Message())));
        }
        known = asked.emplace(key, *member).first;
        visibilityLogger.Debugf("testing group membership in group %s", key);
      }
      // Also runs for an answer remembered from an earlier chunk, since appsOfGroup holds only the
      // current chunk's grants.
      if (known->second) {
        visibilityLogger.Debugf("user is a member, marking apps visible: %s", idList(appsOfGroup[key]));
        visible.insert(appsOfGroup[key].begin(), appsOfGroup[key].end());
      }
      advance();
    }
    // Every candidate of the chunk is decided now.
    advance();
    out.examined = end;
  }
  // Walks the candidates rather than the set, which is sorted by id, so the result keeps the
  // caller's order.
  for (int64_t id : apps) {
    if (visible.contains(id) && place[id] < out.examined) out.ids.push_back(id);
  }
  return out;
}

}  // namespace halyard::api::apps::v0
