/*
 * Walks over the content records at start-up and repairs the active bundle directory of those
 * whose owners or modes have drifted. The list of records only supplies the ids: an item is read
 * again, its owners are worked out, its directory is checked, and a repair follows only if the
 * check found something. A failing item is logged and counted without stopping the rest, and the
 * count becomes the error of the whole run. The system-check directory goes through the same steps
 * as a made-up record with id 0.
 */
#include "bundles/permission_fixer.h"

#include "api/api_error.h"
#include "apps/runas/permissions.h"
#include "caches/content.h"
#include "store/apps.h"
#include "util/fmt.h"

namespace halyard::bundles {
namespace {

// The full list comes straight from the store, while single records go through the content cache.
class fixerStore final : public PermissionFixerStore {
 public:
  explicit fixerStore(std::shared_ptr<store::Store> s) : store_(std::move(s)) {}
  Result<std::vector<store::AppRecord>> GetAllAppRecords() override { return store::GetAllAppRecords(*store_); }
  Result<store::AppRecord> GetAppRecord(int64_t id) override { return caches::GetAppRecord(*store_, id); }

 private:
  std::shared_ptr<store::Store> store_;
};

// True for an API error with code 4; an error of another kind gives a null pointer and counts as a
// real failure.
bool isGone(const Error& err) {
  const api::ApiError* e = api::AsApiError(err);
  return e != nullptr && e->Code == 4;
}

class permissionFixer final : public PermissionFixer {
 public:
  permissionFixer(std::shared_ptr<zqlog::Logger> log, std::shared_ptr<zqlog::DebugLogger> debugLog,
                  std::shared_ptr<PermissionFixerStore> store, std::shared_ptr<apps::runas::OwnersService> owners,
                  std::shared_ptr<PermissionFixingArchivistFactory> factory)
      : log_(std::move(log)),
        debugLog_(std::move(debugLog)),
        store_(std::move(store)),
        ownersService_(std::move(owners)),
        archivistFactory_(std::move(factory)) {}

  Status FixupPermissions(const Context& ctx, const std::string& defaultRunAs, const std::string&) override {
    log_->Infof("Application directory ownership and permissions check: starting");
    Status st = fixAll(ctx, defaultRunAs);
    if (!st) {
      // The error is logged and also returned, so the caller can decide what a failed check means
      // for it.
      log_->Warnf("Warning: Error encountered running application directory ownership and permissions check: %s",
                  st.error());
      return st;
    }
    log_->Infof("Application directory ownership and permissions check: complete");
    return Ok();
  }

 private:
  Status fixAll(const Context& ctx, const std::string& defaultRunAs) {
    auto apps = store_->GetAllAppRecords();
    if (!apps) return Unexpected(Errorf("Unable to load application metadata: %s", apps.error()));
    store::AppRecord systemCheck;
    // Must be Valid although the id is 0, since records without an active bundle are skipped
    // further down.
    systemCheck.BundleId = store::NullInt64{0, true};
    systemCheck.RunAs = store::NullString{defaultRunAs, true};
    // Appended last, so it is handled after the listed content, and its failure counts like that
    // of any other item.
    apps->push_back(systemCheck);
    int failures = 0;
    for (const store::AppRecord& listed : *apps) {
      // Looked at between items, so a repair under way is finished first. Ending here returns the
      // context's error in place of the failure count.
      if (auto err = ctx.Err()) return Unexpected(*err);
      Status st = fixupAppPermissions(listed);
      if (!st) {
        log_->Warnf("Warning: Unable to ensure proper permissions for application %d: %s", listed.Id, st.error());
        // With three items of which two fail, the third is still handled and the run ends with
        // "Failed to ensure proper permissions for 2 applications".
        failures++;
      }
    }
    if (failures == 1) return Unexpected(errors::New("Failed to ensure proper permissions for an application"));
    if (failures > 1) return Unexpected(Errorf("Failed to ensure proper permissions for %d applications", failures));
    return Ok();
  }

  Status fixupAppPermissions(const store::AppRecord& listed) {
    store::AppRecord app = listed;
    // Id 0 is the record made up in fixAll; it is used as it stands and not looked up.
    if (listed.Id != 0) {
      // The record as it is now: the list is as old as the run, and a
      // run-as change made through the API meanwhile must not be undone.
      auto fresh = store_->GetAppRecord(listed.Id);
      if (!fresh) {
        // Content deleted since the list was read has nothing left to repair, so this is a success
        // and not a failure to count.
        if (isGone(fresh.error())) return Ok();
        return Unexpected(fresh.error());
      }
      app = std::move(*fresh);
    }
    // Content without an active bundle has no directory to check here.
    if (!app.BundleId.Valid) return Ok();
    const store::storetypes::BundleId bundleId(app.BundleId.Int64);
    std::unique_ptr<PermissionFixingArchivist> archivist =
        archivistFactory_->NewPermissionFixingArchivist(app, bundleId);
    const std::string dir = archivist->TargetDir();
    // Uses the run-as value of the fresh record, so the check and the repair below agree with the
    // current setting.
    auto owners = ownersService_->NewOwnersForSetup(app.Id, app.RunAs.String, app.AppMode);
    if (!owners) return Unexpected(Errorf("Unable to load owners for %s: %s", dir, owners.error()));
    const zqlog::Fields fields{
        {"content_id", app.Id}, {"content_guid", app.Guid.String()}, {"bundle_id", app.BundleId.Int64}};
    std::shared_ptr<zqlog::Logger> log = log_->WithFields(fields);
    std::shared_ptr<zqlog::DebugLogger> debugLog = debugLog_->WithFields(fields);
    debugLog->Debugf("Checking permissions in %s", dir);
    // Checking first means that a directory in order is left untouched and gets no more than debug
    // messages.
    auto found = archivist->CheckPermissions(*owners);
    if (!found) return Unexpected(Errorf("Unable to check permissions in %s: %s", dir, found.error()));
    if (found->empty()) {
      debugLog->Debugf("Valid permissions in %s", dir);
      return Ok();
    }
    log->Infof("Adjusting permissions in %s", dir);
    // Spares formatting a line for each differing entry, possibly a great many, when debug logging
    // is off.
    if (debugLog->Enabled()) {
      for (const PermissionInfo& p : *found) debugLog->Debugf("%s", p.String());
    }
    // The repair is given the owners, not the entries found: the list decides whether to repair
    // and feeds the debug log. The result is not checked a second time.
    if (Status st = archivist->FixupPermissions(*owners); !st) {
      return Unexpected(Errorf("Unable to adjust permissions in %s: %s", dir, st.error()));
    }
    return Ok();
  }

  std::shared_ptr<zqlog::Logger> log_;
  std::shared_ptr<zqlog::DebugLogger> debugLog_;
  std::shared_ptr<PermissionFixerStore> store_;
  std::shared_ptr<apps::runas::OwnersService> ownersService_;
  std::shared_ptr<PermissionFixingArchivistFactory> archivistFactory_;
};

}  // namespace

std::shared_ptr<PermissionFixerStore> NewPermissionFixerStore(std::shared_ptr<store::Store> store) {
  return std::make_shared<fixerStore>(std::move(store));
}

std::unique_ptr<PermissionFixer> NewPermissionFixer(std::shared_ptr<zqlog::Logger> log,
                                                    std::shared_ptr<zqlog::DebugLogger> debugLog,
                                                    std::shared_ptr<PermissionFixerStore> store,
                                                    std::shared_ptr<apps::runas::OwnersService> ownersService,
                                                    std::shared_ptr<PermissionFixingArchivistFactory> archivistFactory) {
  return std::make_unique<permissionFixer>(std::move(log), std::move(debugLog), std::move(store),
                                           std::move(ownersService), std::move(archivistFactory));
}

Status EnsureSystemCheckBundleDirectory(const config::Configuration& cfg, apps::runas::OwnersService& ownersService) {
  // Content id 0 with an empty run-as and a default mode; the run-as default is not passed in
  // here, unlike in the fixer, where it comes from the caller.
  HY_TRY_ASSIGN(apps::runas::Owners owners, ownersService.NewOwnersForSetup(0, "", worker::apptypes::AppMode()));
  // Needs the owners from the step before; if they cannot be determined, the directories are not
  // touched.
  HY_TRY(apps::runas::NewPermissionsManager(cfg)->EnsureSystemCheckBundleDirectory(owners));
  return Ok();
}

}  // namespace halyard::bundles
