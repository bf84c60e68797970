/*
 * Trims the unused bundles of each item down to the limit, in passes driven by a tick channel.
 * Bundles beyond the limit go from the sweep's list to removeBundle, which decides afresh whether
 * they may still go. Failures are held at two levels: a bundle's is logged within the sweep and a
 * sweep's within the pass, so no failed Status reaches the loop.
 */
#include "apps/bundle_janitor.h"

#include "api/api_error.h"
#include "auditing/audit.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::apps {
namespace {

// API errors 4 and 17: the row was gone when the remover read or deleted
// it, which is another server's janitor having been first.
bool removedElsewhere(const Error& err) {
  // An error that isn't an API error gives null here and counts as a real failure.
  const api::ApiError* e = api::AsApiError(err);
  return e != nullptr && (e->Code == 4 || e->Code == 17);
}

Status removeBundle(store::Store& store, bundles::BundleService& bs, const store::AppRecord& app,
                    const store::BundleRecord& bundle) {
  // Compares with the item as read at the start of the sweep; the query below asks for the present
  // state.
  if (app.BundleId.Valid && app.BundleId.Int64 == bundle.Id.Int64()) {
    return Unexpected(Errorf("Bundle %d is the primary bundle for app %d", bundle.Id.Int64(), app.Id));
  }
  // The list is as old as the sweep: a deploy since then may have made the
  // bundle active, or a variant may have taken it.
  HY_TRY_ASSIGN(bool inUse, store::IsActiveBundle(store, app.Id, bundle.Id));
  if (inUse) {
    zqlog::DefaultLogger()->Infof("Keeping bundle %d for app %d: it is in use again", bundle.Id.Int64(), app.Id);
    return Ok();
  }
  if (Status st = bs.RemoveBundle(bundle.Id); !st) {
    // Leaves before the audit call, so a bundle that two servers tried to remove gets its entry
    // from the one that succeeded.
    if (removedElsewhere(st.error())) return Ok();
    return st;
  }
  auditing::AuditBySystem(store, store::AuditActorSystem{"Obsolete bundle remover"}, store::AuditAction::RemoveBundle,
                          {{"subject", &app}, {"object", &bundle}}, bundle.Id.Int64(), app.Guid.String(),
                          app.AuditIdentifier());
  return Ok();
}

}  // namespace

Status SweepBundles(store::Store& store, bundles::BundleService& bs, int64_t maxBundlesPerApp) {
  // Without this a limit of 0 would make the excess equal to the full list and remove all unused
  // bundles.
  if (maxBundlesPerApp <= 0) return Ok();
  HY_TRY_ASSIGN(auto apps, store::GetAllAppRecords(store));
  for (const store::AppRecord& app : apps) {
    HY_TRY_ASSIGN(auto unused, store::GetAllInactiveAppBundles(store, app.Id));
    // Signed on purpose of the comparison below: 5 unused with a limit of 2 give 3, so indexes 0
    // to 2 go, and 1 unused with a limit of 3 gives -2, so the loop doesn't run. The list has to
    // be oldest first for this to pick the right ones.
    const int64_t excess = static_cast<int64_t>(unused.size()) - maxBundlesPerApp;
    for (int64_t i = 0; i < excess; i++) {
      const store::BundleRecord& b = unused[static_cast<size_t>(i)];
      zqlog::DefaultLogger()->Infof("Cleaning up old unused bundle %d for app %d", b.Id.Int64(), app.Id);
      // A bundle that fails or is kept isn't made up for by a newer one, so an item can end the
      // sweep above the limit.
      if (Status st = removeBundle(store, bs, app, b); !st) {
        zqlog::DefaultLogger()->Errorf("Couldn't remove bundle %d for app %d: %s", b.Id.Int64(), app.Id, st.error());
      }
    }
  }
  return Ok();
}

void BundleJanitorPass(store::Store& store, bundles::BundleService& bs, int64_t maxBundlesPerApp) {
  if (Status st = SweepBundles(store, bs, maxBundlesPerApp); !st) {
    zqlog::DefaultLogger()->Errorf("Failed to run periodic bundle sweep: %s", st.error());
  }
}

void BundleJanitor(store::Store& store, bundles::BundleService& bs, int64_t maxBundlesPerApp,
                   util::Channel<std::chrono::system_clock::time_point>& tick) {
  // The body comes before the wait, so the first pass doesn't need a tick.
  do {
    BundleJanitorPass(store, bs, maxBundlesPerApp);
  } while (tick.Receive());
}

}  // namespace halyard::apps
