/*
 * Translates between the engine's rules, which are lists of values under a type, and store rows
 * with six value columns. Loading turns each row into a text line and hands it to a callback,
 * while every write turns rules into rows and passes them to one store function. It holds no rules
 * itself, so callers must keep their own copy in step with the store.
 */
#include "auth/rbac/adapter.h"

#include "util/fmt.h"

namespace halyard::auth::rbac {

namespace {

std::vector<store::CasbinPolicyRow> rowsOf(std::string_view ptype, const std::vector<Rule>& rules) {
  std::vector<store::CasbinPolicyRow> rows;
  rows.reserve(rules.size());
  for (const Rule& r : rules) rows.push_back(ruleToRow(ptype, r));
  return rows;
}

}  // namespace

// Only trailing empty values are left out, so positions survive: type p with a, an empty value and
// b gives "p, a, , b". A row without values gives the type alone.
std::string rowToLine(const store::CasbinPolicyRow& row) {
  const std::string* values[] = {&row.V0, &row.V1, &row.V2, &row.V3, &row.V4, &row.V5};
  size_t last = 0;
  for (size_t i = 0; i < 6; ++i) {
    if (!values[i]->empty()) last = i + 1;
  }
  std::string line = row.Ptype;
  for (size_t i = 0; i < last; ++i) line += ", " + *values[i];
  return line;
}

store::CasbinPolicyRow ruleToRow(std::string_view ptype, const Rule& rule) {
  store::CasbinPolicyRow row;
  row.Ptype = std::string(ptype);
  std::string* values[] = {&row.V0, &row.V1, &row.V2, &row.V3, &row.V4, &row.V5};
  for (size_t i = 0; i < rule.size() && i < 6; ++i) *values[i] = rule[i];
  return row;
}

Status StoreAdapter::LoadPolicy(const std::function<Status(const std::string& line)>& load) {
  auto rows = store::GetAllCasbinPolicies(*store_);
  if (!rows) return Unexpected(Errorf("rbac adapter: load policy: %w", rows.error()));
  for (const store::CasbinPolicyRow& row : *rows) {
    const std::string line = rowToLine(row);
    // Stops at the first refused line, by which time earlier lines have already been passed to the
    // callback. A caller that wants all or nothing has to collect them aside first.
    if (Status s = load(line); !s) return Unexpected(Errorf("rbac adapter: load policy line %q: %w", line, s.error()));
  }
  return Ok();
}

Status StoreAdapter::SavePolicy(const std::vector<Rule>& p, const std::vector<Rule>& g) {
  std::vector<store::CasbinPolicyRow> rows = rowsOf("p", p);
  std::vector<store::CasbinPolicyRow> groupings = rowsOf("g", g);
  // Permission and grouping rows are joined so that a single call replaces the policy with both
  // kinds.
  rows.insert(rows.end(), groupings.begin(), groupings.end());
  return store::ReplaceCasbinPolicies(*store_, rows);
}

// The unnamed section argument is ignored here and in the methods below: rows record only the
// type, and the enforcer passes the same text for both.
Status StoreAdapter::AddPolicy(std::string_view, std::string_view ptype, const Rule& rule) {
  return store::UpsertCasbinPolicy(*store_, ruleToRow(ptype, rule));
}

Status StoreAdapter::AddPolicies(std::string_view, std::string_view ptype, const std::vector<Rule>& rules) {
  return store::UpsertCasbinPolicies(*store_, rowsOf(ptype, rules));
}

Status StoreAdapter::RemovePolicy(std::string_view, std::string_view ptype, const Rule& rule) {
  return store::DeleteCasbinPolicy(*store_, ruleToRow(ptype, rule));
}

Status StoreAdapter::RemovePolicies(std::string_view, std::string_view ptype, const std::vector<Rule>& rules) {
  return store::DeleteCasbinPolicies(*store_, rowsOf(ptype, rules));
}

Status StoreAdapter::RemoveFilteredPolicy(std::string_view, std::string_view ptype, int fieldIndex,
                                          const std::vector<std::string>& fieldValues) {
  return store::DeleteFilteredCasbinPolicies(*store_, std::string(ptype), fieldIndex, fieldValues);
}

std::shared_ptr<StoreAdapter> NewStoreAdapter(std::shared_ptr<store::Store> store) {
  return std::make_shared<StoreAdapter>(std::move(store));
}

}  // namespace halyard::auth::rbac
