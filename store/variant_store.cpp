/*
 * Wraps the free variant functions in an object, so that a consumer can hold the interface in
 * place of the whole store. A call goes through the virtual method to the free function of the
 * same name, run on the held store, and its result comes back unchanged. The object keeps no state
 * but that store, so rows written here are seen by direct callers of the free functions and the
 * other way round.
 */
#include "store/variant_store.h"

namespace halyard::store {

namespace {

class storeVariants final : public VariantStore {
 public:
  explicit storeVariants(std::shared_ptr<Store> db) : db_(std::move(db)) {}
  // The store:: qualifier is needed in these methods: an unqualified name would find the member
  // itself, which hides the free function.
  Status ActivateRendering(const Rendering& r) override { return store::ActivateRendering(*db_, r); }
  Status CreateVariant(Variant& v) override { return store::CreateVariant(*db_, v); }
  Status DeleteVariant(storetypes::VariantId id) override { return store::DeleteVariant(*db_, id); }
  Result<storetypes::VariantKey> FindUnusedVariantKey() override { return store::FindUnusedVariantKey(*db_); }
  Result<Variant> GetAppDefaultVariant(int64_t appId) override { return store::GetAppDefaultVariant(*db_, appId); }
  Result<std::optional<Variant>> GetAppVariantByKey(const storetypes::VariantKey& key) override {
    return store::GetAppVariantByKey(*db_, key);
  }
  Result<Variant> GetVariant(storetypes::VariantId id) override { return store::GetVariant(*db_, id); }
  Result<std::vector<Variant>> ListAllVariants() override { return store::ListAllVariants(*db_); }
  Result<std::vector<Variant>> ListAppVariants(int64_t appId) override { return store::ListAppVariants(*db_, appId); }
  Result<std::vector<Variant>> ListAppVariantsForUser(int64_t appId, int64_t userId) override {
    return store::ListAppVariantsForUser(*db_, appId, userId);
  }
  Result<std::vector<Variant>> ListOldAdhocAppVariants(std::chrono::nanoseconds age) override {
    return store::ListOldAdhocAppVariants(*db_, age);
  }
  Result<std::vector<Variant>> ListVariantsByIds(const std::vector<storetypes::VariantId>& ids) override {
    return store::ListVariantsByIds(*db_, ids);
  }
  Status UpdateVariant(const Variant& v) override { return store::UpdateVariant(*db_, v); }

 private:
  std::shared_ptr<Store> db_;
};

}  // namespace

// The store must not be null, since the methods dereference it unchecked. The result shares its
// ownership.
std::shared_ptr<VariantStore> NewVariantStore(std::shared_ptr<Store> store) {
  return std::make_shared<storeVariants>(std::move(store));
}

}  // namespace halyard::store
