// Removal of a content item with everything that belongs to it: variant
// data, bundles (the active one last), its directories and its record. The
// content delete endpoint stops the item's work before calling it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bundles/bundle_service.h"
#include "store/store.h"
#include "store/variants.h"
#include "util/errors.h"

namespace halyard::apps {

class AppRemover {
 public:
  virtual ~AppRemover() = default;
  // The first failure ends the removal and is returned unchanged; calling
  // again carries on with what is left. An unknown id is the store's API
  // error 4 with nothing touched.
  [[nodiscard]] virtual Status RemoveApp(int64_t id) = 0;
};

// Clears what is kept for one variant (its stored parameter overrides).
class VariantManager {
 public:
  virtual ~VariantManager() = default;
  [[nodiscard]] virtual Status Clear(const std::string& id) = 0;
};

// The pieces of the removal, each replaceable in tests.
struct AppRemoverParts {
  std::shared_ptr<bundles::BundleService> bundleRemover;
  std::function<Status(int64_t appId)> appDirectoryRemover;
  std::function<Status(int64_t appId)> appOutputDirectoryRemover;
  std::function<Status(int64_t appId)> appImageDirectoryRemover;
  std::function<Status(int64_t appId)> bookmarksRemover;
  std::function<Status(const store::Variant&)> variantDataRemover;
};

std::unique_ptr<AppRemover> NewAppRemover(std::shared_ptr<store::Store> cstore,
                                          std::shared_ptr<VariantManager> variantManager);
std::unique_ptr<AppRemover> NewAppRemoverWithParts(std::shared_ptr<store::Store> cstore, AppRemoverParts parts);

}  // namespace halyard::apps
