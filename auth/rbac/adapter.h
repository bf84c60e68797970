// The policy engine's storage over the casbin_policies rows of the store:
// a permission rule is "p" with subject, object and action in v0 to v2, a
// grouping rule "g" with member and role in v0 and v1.
#pragma once

#include <memory>

#include "auth/rbac/enforcer.h"
#include "store/casbin_policies.h"
#include "store/store.h"

namespace halyard::auth::rbac {

class StoreAdapter final : public Adapter {
 public:
  explicit StoreAdapter(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  // "rbac adapter: load policy: %w" for a store failure, "rbac adapter:
  // load policy line %q: %w" for the first line the engine refuses.
  [[nodiscard]] Status LoadPolicy(const std::function<Status(const std::string& line)>& load) override;
  [[nodiscard]] Status SavePolicy(const std::vector<Rule>& p, const std::vector<Rule>& g) override;
  [[nodiscard]] Status AddPolicy(std::string_view sec, std::string_view ptype, const Rule& rule) override;
  [[nodiscard]] Status AddPolicies(std::string_view sec, std::string_view ptype, const std::vector<Rule>& rules) override;
  [[nodiscard]] Status RemovePolicy(std::string_view sec, std::string_view ptype, const Rule& rule) override;
  [[nodiscard]] Status RemovePolicies(std::string_view sec, std::string_view ptype,
                                      const std::vector<Rule>& rules) override;
  [[nodiscard]] Status RemoveFilteredPolicy(std::string_view sec, std::string_view ptype, int fieldIndex,
                                            const std::vector<std::string>& fieldValues) override;

 private:
  std::shared_ptr<store::Store> store_;
};

std::shared_ptr<StoreAdapter> NewStoreAdapter(std::shared_ptr<store::Store> store);

// The line of a row: the type, then v0 up to the last non-empty value,
// joined by ", " (empty values before it kept as empty fields).
std::string rowToLine(const store::CasbinPolicyRow& row);
// The row of a rule: values beyond the sixth dropped, missing ones empty.
store::CasbinPolicyRow ruleToRow(std::string_view ptype, const Rule& rule);

}  // namespace halyard::auth::rbac
