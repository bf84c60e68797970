/*
 * Turns account names into the Owners record that decides which accounts and groups a build, setup
 * or run uses. Both services funnel their three entry points into a private newOwners, which picks
 * names, checks them with IsRunAsPermitted and resolves them against the passwd and group
 * databases. The first failure ends the call, so a caller gets a complete record or an error. They
 * differ in where the runtime name comes from: the native service takes it from its arguments, the
 * unmounted one from settings or the provisioner.
 */
#include "apps/runas/owners.h"

#include <grp.h>
#include <pwd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apps/runas/permitted.h"
#include "apps/runas/provisioner.h"
#include "config/configuration.h"
#include "util/fmt.h"

namespace halyard::apps::runas {

// getpwnam_r returns its error number instead of relying on errno, and reports a missing account
// as 0 with a null result. That is why a failed lookup and an unknown user are told apart by two
// tests. pw.pw_name points into buf, which is gone once the call returns.
Result<User> lookupUser(std::string_view name) {
  const std::string n(name);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Unexpected(Errorf("user: lookup username %s: %s", n, std::string(std::strerror(rc))));
  if (found == nullptr) return Unexpected(Errorf("user: unknown user %s", n));
  return User{pw.pw_name, static_cast<int64_t>(pw.pw_uid)};
}

Result<Group> lookupGroup(std::string_view name) {
  const std::string n(name);
  struct group gr {};
  struct group* found = nullptr;
  // A group record carries its whole member list, so it can need far more room than a passwd
  // record.
  std::vector<char> buf(65536);
  int rc = ::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &found);
  if (rc != 0) return Unexpected(Errorf("group: lookup groupname %s: %s", n, std::string(std::strerror(rc))));
  if (found == nullptr) return Unexpected(Errorf("group: unknown group %s", n));
  return Group{gr.gr_name, static_cast<int64_t>(gr.gr_gid)};
}

namespace {

class ownersService final : public OwnersService {
 public:
  explicit ownersService(ConfigGetter cfg) : cfg_(std::move(cfg)) {}

  // Two empty names make every account fall back to Applications.RunAs.
  Result<Owners> NewOwnersForBuild(int64_t) override {
    HY_TRY_ASSIGN(Owners o, newOwners("", ""));
    o.ProcessUser = o.BuildUser;
    o.ProcessGroup = o.BuildGroup;
    return o;
  }
  Result<Owners> NewOwnersForRuntime(int64_t, std::string_view contentRunAs, std::string_view effectiveRunAs) override {
    return newOwners(contentRunAs, effectiveRunAs);
  }
  // An empty account means RunAs for both runtime and process. That is the outcome when
  // RunAsEnabled is off, and for static and proxied content whatever the setting.
  Result<Owners> NewOwnersForSetup(int64_t, std::string_view appRunAs, worker::apptypes::AppMode mode) override {
    auto cfg = cfg_();
    std::string_view account = cfg->Applications.RunAsEnabled ? appRunAs : std::string_view();
    if (mode.Number() == worker::apptypes::AppMode::Static.Number() || mode.Number() == worker::apptypes::AppMode::Proxied.Number()) account = {};
    return newOwners(account, account);
  }

 private:
  // Empty names fall back in a chain: process to runtime, runtime to RunAs. With RunAs "svc",
  // runtimeUser "ana" and processUser "", the build account is svc, and runtime and process are
  // both ana.
  Result<Owners> newOwners(std::string_view runtimeUser, std::string_view processUser) {
    auto cfg = cfg_();
    // Both references point into the configuration, so cfg has to stay alive until the function
    // returns.
    const std::string& runAs = cfg->Applications.RunAs;
    const std::string& shared = cfg->Applications.SharedRunAsUnixGroup;
    HY_TRY(IsRunAsPermitted(runAs, runtimeUser, shared));
    HY_TRY(IsRunAsPermitted(runAs, processUser, shared));
    HY_TRY_ASSIGN(User build, lookupUser(runAs));
    const std::string runtimeName(runtimeUser.empty() ? std::string_view(runAs) : runtimeUser);
    User runtime = build;
    if (runtimeName != runAs) {
      HY_TRY_ASSIGN(runtime, lookupUser(runtimeName));
    }
    const std::string processName(processUser.empty() ? std::string_view(runtimeName) : processUser);
    User process = runtime;
    // A process account equal to the build or runtime one reuses that record; a third name costs
    // another lookup.
    if (processName == build.Name) {
      process = build;
    } else if (processName != runtime.Name) {
      HY_TRY_ASSIGN(process, lookupUser(processName));
    }
    HY_TRY_ASSIGN(Group group, lookupGroup(shared));
    // Filled by position: shared group, then user and group for build, runtime and process.
    // Swapping two entries of the same type would still compile.
    return Owners{group, build, group, runtime, group, process, group};
  }

  ConfigGetter cfg_;
};

// An absent mode, as passed for builds and runs, gives false, so those go on to the content
// account settings.
bool setupNeedsNoOwnAccount(std::optional<worker::apptypes::AppMode> mode) {
  return mode && (mode->Number() == worker::apptypes::AppMode::Static.Number() ||
                  mode->Number() == worker::apptypes::AppMode::Proxied.Number());
}

class unmountedOwnersService final : public OwnersService {
 public:
  unmountedOwnersService(ConfigGetter cfg, std::shared_ptr<ContentUserProvisioner> provisioner)
      : cfg_(std::move(cfg)), provisioner_(std::move(provisioner)) {}

  // This still resolves the runtime account first, so with AutomaticContentRunAs on, a build
  // provisions the item's account too and fails if that fails.
  Result<Owners> NewOwnersForBuild(int64_t contentId) override {
    HY_TRY_ASSIGN(Owners o, newOwners(contentId, std::nullopt));
    o.ProcessUser = o.BuildUser;
    o.ProcessGroup = o.BuildGroup;
    return o;
  }
  Result<Owners> NewOwnersForRuntime(int64_t contentId, std::string_view, std::string_view) override {
    return newOwners(contentId, std::nullopt);
  }
  Result<Owners> NewOwnersForSetup(int64_t contentId, std::string_view, worker::apptypes::AppMode mode) override {
    return newOwners(contentId, mode);
  }

 private:
  Result<Owners> newOwners(int64_t contentId, std::optional<worker::apptypes::AppMode> mode) {
    auto cfg = cfg_();
    const auto& a = cfg->Applications;
    auto logger = zqlog::DefaultLogger()->WithField("content_id", contentId);
    HY_TRY_ASSIGN(User build, lookupUser(a.RunAs));
    HY_TRY_ASSIGN(Group shared, lookupGroup(a.SharedRunAsUnixGroup));
    HY_TRY_ASSIGN(Group buildGroup, lookupGroup(a.BuildRunAsUnixGroup.empty() ? shared.Name : a.BuildRunAsUnixGroup));
    std::string runtimeName;
    // Content 0 comes first, so it never reaches the provisioner.
    if (contentId == 0 || setupNeedsNoOwnAccount(mode)) {
      runtimeName = a.RunAs;
    } else if (a.AutomaticContentRunAs) {
      // A service built without a provisioner works as long as AutomaticContentRunAs is off.
      if (!provisioner_) return Unexpected(errors::New("no content user provisioner"));
      HY_TRY_ASSIGN(runtimeName, provisioner_->ProvisionContentUser(*logger, contentId, shared));
    } else {
      runtimeName = a.ContentRunAs.empty() ? a.RunAs : a.ContentRunAs;
    }
    // Checked after the choice, so a provisioned name has to pass the same test as a configured
    // one.
    HY_TRY(IsRunAsPermitted(a.RunAs, runtimeName, a.SharedRunAsUnixGroup));
    HY_TRY_ASSIGN(User runtime, lookupUser(runtimeName));
    HY_TRY_ASSIGN(Group runtimeGroup, lookupPrimaryGroup(runtimeName));
    return Owners{shared, build, buildGroup, runtime, runtimeGroup, runtime, runtimeGroup};
  }

  // Goes from the account to its gid and from there to the group's name. Unlike lookupUser, it
  // reports a database error and a missing entry with the same message.
  static Result<Group> lookupPrimaryGroup(const std::string& user) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
      return Unexpected(Errorf("user: unknown user %s", user));
    struct group gr {};
    struct group* g = nullptr;
    std::vector<char> gbuf(65536);
    if (::getgrgid_r(pw.pw_gid, &gr, gbuf.data(), gbuf.size(), &g) != 0 || g == nullptr)
      return Unexpected(Errorf("group: unknown groupid %d", static_cast<int64_t>(pw.pw_gid)));
    return Group{gr.gr_name, static_cast<int64_t>(gr.gr_gid)};
  }

  ConfigGetter cfg_;
  std::shared_ptr<ContentUserProvisioner> provisioner_;
};

}  // namespace

std::unique_ptr<OwnersService> NewUnmountedOwnersService(ConfigGetter cfg,
                                                         std::shared_ptr<ContentUserProvisioner> provisioner) {
  return std::make_unique<unmountedOwnersService>(std::move(cfg), std::move(provisioner));
}

std::unique_ptr<OwnersService> NewOwnersService(ConfigGetter cfg) {
  return std::make_unique<ownersService>(std::move(cfg));
}

}  // namespace halyard::apps::runas
