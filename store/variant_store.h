// VariantStore: the variant operations alone, for consumers that need no
// more of the store (the report runners, the variant API).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "store/renderings.h"
#include "store/store.h"
#include "store/variants.h"

namespace halyard::store {

// Each operation is the free function of the same name (store/variants.h)
// on the store the interface was made over.
class VariantStore {
 public:
  virtual ~VariantStore() = default;
  [[nodiscard]] virtual Status ActivateRendering(const Rendering& rendering) = 0;
  [[nodiscard]] virtual Status CreateVariant(Variant& variant) = 0;
  [[nodiscard]] virtual Status DeleteVariant(storetypes::VariantId id) = 0;
  [[nodiscard]] virtual Result<storetypes::VariantKey> FindUnusedVariantKey() = 0;
  [[nodiscard]] virtual Result<Variant> GetAppDefaultVariant(int64_t appId) = 0;
  [[nodiscard]] virtual Result<std::optional<Variant>> GetAppVariantByKey(const storetypes::VariantKey& key) = 0;
  [[nodiscard]] virtual Result<Variant> GetVariant(storetypes::VariantId id) = 0;
  [[nodiscard]] virtual Result<std::vector<Variant>> ListAllVariants() = 0;
  [[nodiscard]] virtual Result<std::vector<Variant>> ListAppVariants(int64_t appId) = 0;
  [[nodiscard]] virtual Result<std::vector<Variant>> ListAppVariantsForUser(int64_t appId, int64_t userId) = 0;
  [[nodiscard]] virtual Result<std::vector<Variant>> ListOldAdhocAppVariants(std::chrono::nanoseconds age) = 0;
  [[nodiscard]] virtual Result<std::vector<Variant>> ListVariantsByIds(
      const std::vector<storetypes::VariantId>& ids) = 0;
  [[nodiscard]] virtual Status UpdateVariant(const Variant& variant) = 0;
};

std::shared_ptr<VariantStore> NewVariantStore(std::shared_ptr<Store> store);

}  // namespace halyard::store
