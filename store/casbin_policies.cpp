/*
 * Stores, lists and deletes access rules as rows of seven text columns. The single-row calls and
 * the filtered delete run one statement on the runner they are given. The batch calls hand their
 * statement to batch, which opens a transaction and sends each row through execRow. Failures are
 * wrapped with the operation's own prefix, and the cause stays reachable underneath.
 */
#include "store/casbin_policies.h"

#include <functional>
#include <string_view>

#include "util/fmt.h"

namespace halyard::store {

// One shared value, so that errors::Is can recognise it beneath the wrapping.
const Error ErrCasbinFilterWithoutValue = errors::New("filter has no value to match");

namespace {

// Both statements take their values in the order ptype, v0 to v5, which is the order execRow
// binds. A change to one has to be made in all three places.
constexpr std::string_view kInsert =
    "INSERT INTO casbin_policies (ptype, v0, v1, v2, v3, v4, v5) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDeleteExact =
    "DELETE FROM casbin_policies WHERE ptype = ? AND v0 = ? AND v1 = ? AND v2 = ? AND v3 = ? AND v4 = ? AND v5 = ?";

// The conflict target needs a unique constraint or index over these same seven columns; with
// another column list the database rejects the statement.
std::string insertIfAbsent(const StatementRunner& db) {
  return db.Rebind(std::string(kInsert) + " ON CONFLICT (ptype, v0, v1, v2, v3, v4, v5) DO NOTHING");
}

// The number of changed rows is dropped, so a skipped duplicate or a delete that matches nothing
// counts as success.
Status execRow(StatementRunner& db, const std::string& query, const CasbinPolicyRow& r) {
  auto res = db.Exec(query, r.Ptype, r.V0, r.V1, r.V2, r.V3, r.V4, r.V5);
  if (!res) return Unexpected(res.error());
  return Ok();
}

// Runs each row through query in one new transaction; the first failure
// rolls all of it back.
Status batch(Store& store, const std::vector<CasbinPolicyRow>& rows, std::string_view beginFailure,
             const std::function<Status(StatementRunner&)>& first, const std::string& query,
             std::string_view rowFailure) {
  // Set once the callback runs, which tells a transaction that never opened from a later failure.
  // Errors from inside the callback already carry their prefix and must not get the begin prefix
  // too.
  bool begun = false;
  Status err = InNewTransaction(store, [&](Store& tx) -> Status {
    begun = true;
    // Runs inside the same transaction, so a failing row also undoes this step.
    if (first) HY_TRY(first(tx));
    for (const auto& r : rows) {
      Status s = execRow(tx, query, r);
      if (!s) return Unexpected(Errorf(rowFailure, s.error()));
    }
    return Ok();
  });
  if (!err && !begun) return Unexpected(Errorf(beginFailure, err.error()));
  return err;
}

}  // namespace

Result<std::vector<CasbinPolicyRow>> GetAllCasbinPolicies(StatementRunner& db) {
  std::vector<CasbinPolicyRow> rows;
  Status s = db.Select(rows, "SELECT ptype, v0, v1, v2, v3, v4, v5 FROM casbin_policies");
  if (!s) return Unexpected(Errorf("store: get casbin policies: %w", s.error()));
  return rows;
}

Status UpsertCasbinPolicy(StatementRunner& db, const CasbinPolicyRow& row) {
  Status s = execRow(db, insertIfAbsent(db), row);
  if (!s) return Unexpected(Errorf("store: upsert casbin policy: %w", s.error()));
  return Ok();
}

Status DeleteCasbinPolicy(StatementRunner& db, const CasbinPolicyRow& row) {
  Status s = execRow(db, db.Rebind(kDeleteExact), row);
  if (!s) return Unexpected(Errorf("store: delete casbin policy: %w", s.error()));
  return Ok();
}

Status ReplaceCasbinPolicies(Store& store, const std::vector<CasbinPolicyRow>& rows) {
  auto deleteAll = [](StatementRunner& tx) -> Status {
    auto res = tx.Exec("DELETE FROM casbin_policies");
    if (!res) return Unexpected(Errorf("store: replace casbin policies delete: %w", res.error()));
    return Ok();
  };
  // Uses the plain insert, since skipping a conflict would hide a rule listed twice.
  return batch(store, rows, "store: replace casbin policies begin tx: %w", deleteAll, store.Rebind(kInsert),
               "store: replace casbin policies insert: %w");
}

Status UpsertCasbinPolicies(Store& store, const std::vector<CasbinPolicyRow>& rows) {
  return batch(store, rows, "store: upsert casbin policies begin tx: %w", nullptr, insertIfAbsent(store),
               "store: upsert casbin policies insert: %w");
}

Status DeleteCasbinPolicies(Store& store, const std::vector<CasbinPolicyRow>& rows) {
  return batch(store, rows, "store: delete casbin policies begin tx: %w", nullptr, store.Rebind(kDeleteExact),
               "store: delete casbin policies: %w");
}

Status DeleteFilteredCasbinPolicies(StatementRunner& db, const std::string& ptype, int fieldIndex,
                                    const std::vector<std::string>& values) {
  constexpr std::string_view kFailure = "store: delete filtered casbin policies: %w";
  // Checked before the cast below: -1 would become a huge unsigned number, and adding i = 1 would
  // wrap it round to column 0.
  if (fieldIndex < 0 || fieldIndex > 5) {
    return Unexpected(Errorf(kFailure, Errorf("field index %d is outside 0 to 5", fieldIndex)));
  }
  std::string query = "DELETE FROM casbin_policies WHERE ptype = ?";
  std::vector<SqlValue> args{SqlValue::Text(ptype)};
  for (size_t i = 0; i < values.size(); i++) {
    // With field index 1 and the values "" and "X", the first is skipped and the second gives "AND
    // v2 = ?".
    size_t column = static_cast<size_t>(fieldIndex) + i;
    if (column > 5) break;
    if (values[i].empty()) continue;
    // Text and argument are added together, so placeholders and values stay in step. Only the
    // column number enters the text.
    query += " AND v" + std::to_string(column) + " = ?";
    args.push_back(SqlValue::Text(values[i]));
  }
  // Without a condition the statement would empty the rule type, which no
  // caller of a filter means.
  if (args.size() == 1) return Unexpected(Errorf(kFailure, ErrCasbinFilterWithoutValue));
  auto res = db.ExecArgs(db.Rebind(query), std::move(args));
  if (!res) return Unexpected(Errorf(kFailure, res.error()));
  return Ok();
}

}  // namespace halyard::store
