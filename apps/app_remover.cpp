/*
 * Deletes a content item step by step, with its database record last. RemoveApp keeps no progress
 * of its own: as the record outlives the rest, a call that stopped part way can be repeated, and
 * it reads the remaining variants and bundles afresh. The work on the pieces goes through
 * AppRemoverParts, which NewAppRemover fills with the real removers.
 */
#include "apps/app_remover.h"

#include <functional>

#include "api/api_error.h"
#include "apps/paths.h"
#include "store/app_roles.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "util/dirtree.h"

namespace halyard::apps {
namespace {

class appRemover final : public AppRemover {
 public:
  appRemover(std::shared_ptr<store::Store> cstore, AppRemoverParts parts)
      : cstore_(std::move(cstore)), parts_(std::move(parts)) {}

  Status RemoveApp(int64_t id) override {
    HY_TRY_ASSIGN(store::AppRecord app, store::GetAppRecord(*cstore_, id));
    HY_TRY_ASSIGN(auto variants, store::ListAppVariants(*cstore_, id));
    for (const store::Variant& v : variants) HY_TRY(parts_.variantDataRemover(v));

    HY_TRY_ASSIGN(auto bundles, store::GetAllAppBundles(*cstore_, id));
    // Stays empty when the item has no active bundle, and the extra removal after the loop is then
    // skipped. With bundles 3, 2, 1 listed and 2 active, the order is 3, 1, 2.
    std::optional<store::storetypes::BundleId> active;
    for (const store::BundleRecord& b : bundles) {
      // The active bundle goes last so a half-done removal still serves.
      if (app.BundleId.Valid && app.BundleId.Int64 == b.Id.Int64()) {
        active = b.Id;
        continue;
      }
      HY_TRY(removeBundle(b.Id));
    }
    if (active) HY_TRY(removeBundle(*active));

    HY_TRY(parts_.appOutputDirectoryRemover(id));
    HY_TRY(parts_.appImageDirectoryRemover(id));
    HY_TRY(parts_.bookmarksRemover(id));
    HY_TRY(parts_.appDirectoryRemover(id));
    return store::RemoveAppRecord(*cstore_, id);
  }

 private:
  // Codes 4 and 17 mean that the bundle is already gone, so they count as success; otherwise a
  // bundle removed by another task would end the whole removal.
  Status removeBundle(store::storetypes::BundleId id) {
    Status s = parts_.bundleRemover->RemoveBundle(id);
    if (!s && (api::IsApiErrorCode(s.error(), 4) || api::IsApiErrorCode(s.error(), 17))) return Ok();
    return s;
  }

  std::shared_ptr<store::Store> cstore_;
  AppRemoverParts parts_;
};

// The locator runs at removal time and not here, so the path follows the configuration in force
// then.
std::function<Status(int64_t)> directoryRemover(std::function<std::string(int64_t)> locator) {
  return [locator = std::move(locator)](int64_t appId) { return util::RemoveAll(locator(appId)); };
}

}  // namespace

std::unique_ptr<AppRemover> NewAppRemoverWithParts(std::shared_ptr<store::Store> cstore, AppRemoverParts parts) {
  return std::make_unique<appRemover>(std::move(cstore), std::move(parts));
}

std::unique_ptr<AppRemover> NewAppRemover(std::shared_ptr<store::Store> cstore,
                                          std::shared_ptr<VariantManager> variantManager) {
  AppRemoverParts parts;
  // Copies cstore, which is still needed for the return below; moving it here would leave the
  // remover with a null store.
  parts.bundleRemover = bundles::NewBundleRemover(cstore);
  parts.appDirectoryRemover = directoryRemover(GetAppDir);
  parts.appOutputDirectoryRemover = directoryRemover(GetAppOutputDir);
  parts.appImageDirectoryRemover = directoryRemover(GetAppImageDir);
  parts.bookmarksRemover = directoryRemover(GetAppBookmarksDir);
  parts.variantDataRemover = [variantManager](const store::Variant& v) {
    return variantManager->Clear(std::to_string(v.Id.Int64()));
  };
  return NewAppRemoverWithParts(std::move(cstore), std::move(parts));
}

}  // namespace halyard::apps
