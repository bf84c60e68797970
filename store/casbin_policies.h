// The stored rules of the role-based access policy: one row per rule, a
// rule type and up to six values, kept exactly as the policy engine's
// storage adapter hands them over.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "store/store.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

// One rule; unused values are empty text, never NULL.
struct CasbinPolicyRow {
  std::string Ptype;
  std::string V0;
  std::string V1;
  std::string V2;
  std::string V3;
  std::string V4;
  std::string V5;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Ptype", &CasbinPolicyRow::Ptype, "ptype"),
                      util::Column("V0", &CasbinPolicyRow::V0, "v0"),
                      util::Column("V1", &CasbinPolicyRow::V1, "v1"),
                      util::Column("V2", &CasbinPolicyRow::V2, "v2"),
                      util::Column("V3", &CasbinPolicyRow::V3, "v3"),
                      util::Column("V4", &CasbinPolicyRow::V4, "v4"),
                      util::Column("V5", &CasbinPolicyRow::V5, "v5")};
  }
  friend bool operator==(const CasbinPolicyRow&, const CasbinPolicyRow&) = default;
};

// "filter has no value to match": a filtered delete whose values are all
// empty (or all beyond v5) would remove every rule of the type.
extern const Error ErrCasbinFilterWithoutValue;

// Every rule in the database's order ("store: get casbin policies: %w").
[[nodiscard]] Result<std::vector<CasbinPolicyRow>> GetAllCasbinPolicies(StatementRunner& db);

// Stores the rule unless an identical one is stored; joins an open
// transaction ("store: upsert casbin policy: %w").
[[nodiscard]] Status UpsertCasbinPolicy(StatementRunner& db, const CasbinPolicyRow& row);

// Deletes the rows equal to row in all seven columns (an empty value
// matches only an empty column); none is no error. Joins an open
// transaction ("store: delete casbin policy: %w").
[[nodiscard]] Status DeleteCasbinPolicy(StatementRunner& db, const CasbinPolicyRow& row);

// The batch operations run in a transaction of their own, so they fail on
// a store that is already inside one; any failure rolls the whole batch
// back.
//
// Leaves exactly rows in the table; a list holding a rule twice fails on
// the unique constraint and changes nothing.
[[nodiscard]] Status ReplaceCasbinPolicies(Store& store, const std::vector<CasbinPolicyRow>& rows);
// UpsertCasbinPolicy for each row.
[[nodiscard]] Status UpsertCasbinPolicies(Store& store, const std::vector<CasbinPolicyRow>& rows);
// DeleteCasbinPolicy for each row.
[[nodiscard]] Status DeleteCasbinPolicies(Store& store, const std::vector<CasbinPolicyRow>& rows);

// Deletes the rules of ptype whose column v(fieldIndex + i) equals the i-th
// value, for each non-empty value; values that would fall beyond v5 are
// ignored. A filter left without any condition is refused with
// ErrCasbinFilterWithoutValue, and a field index outside 0 to 5 with an
// error of its own, both wrapped like every failure ("store: delete
// filtered casbin policies: %w"). Joins an open transaction.
[[nodiscard]] Status DeleteFilteredCasbinPolicies(StatementRunner& db, const std::string& ptype, int fieldIndex,
                                                  const std::vector<std::string>& values);

}  // namespace halyard::store
