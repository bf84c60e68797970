/*
 * Writes, deletes and searches the rows of the packages table. Python names are normalised both
 * before insertion and when a search is built, so the two sides meet on one spelling, while R
 * names are kept and matched as given. Large inserts are cut into chunks within one transaction,
 * and both searches by name share a single filter.
 */
#include "store/packages.h"

#include <cctype>

#include "store/errors.h"
#include "util/fmt.h"
#include "versioning/specifier.h"

namespace halyard::store {

namespace {

// Rows per insert statement: five parameters each stay below 32,766, the
// smallest limit of the libraries we meet (PostgreSQL allows 65,535).
constexpr size_t kPackageRowsPerStatement = 6000;

// Needs at least one row, since VALUES with nothing after it is not valid SQL. Each group takes 15
// characters plus 2 for the separator, so 18 per row reserves enough.
std::string insertStatement(size_t rows) {
  std::string s = "INSERT INTO packages (bundle_id, language, name, version, hash) VALUES ";
  s.reserve(s.size() + rows * 18);
  for (size_t i = 0; i < rows; i++) {
    if (i > 0) s += ", ";
    s += "(?, ?, ?, ?, ?)";
  }
  return s;
}

// Inserts the half-open range from..to. The values must be pushed in the column order of
// insertStatement, because the placeholders are bound by position alone.
Status insertChunk(StatementRunner& db, const std::vector<PackageRecord>& records, size_t from, size_t to) {
  std::vector<SqlValue> args;
  args.reserve((to - from) * 5);
  for (size_t i = from; i < to; i++) {
    const auto& r = records[i];
    args.push_back(SqlValue::Int(r.BundleId.Int64()));
    args.push_back(SqlValue::Text(r.Language));
    args.push_back(SqlValue::Text(r.Name));
    args.push_back(SqlValue::Text(r.Version));
    HY_TRY_ASSIGN(SqlValue hash, ToSql(r.Hash));
    args.push_back(std::move(hash));
  }
  auto res = db.ExecArgs(db.Rebind(insertStatement(to - from)), std::move(args));
  if (!res) {
    // Only a uniqueness violation is translated, so callers can test for it with errors::Is on
    // either database; other errors pass through.
    if (isUniqueConstraintError(res.error())) return Unexpected(ErrorUniqueConstraint);
    return Unexpected(res.error());
  }
  return Ok();
}

// The outer parentheses keep the OR together when the filter is appended after AND; without them
// its second half would escape the join conditions. The columns carry the table name because the
// paged search joins other tables. The arguments follow the placeholders: Python name, then R
// name.
std::pair<std::string, std::vector<SqlValue>> nameFilter(std::string_view name) {
  return {"((packages.name = ? AND packages.language = 'python') OR (packages.name = ? AND packages.language = 'r'))",
          {SqlValue::Text(NormalizePythonPackageName(name)), SqlValue::Text(std::string(name))}};
}

}  // namespace

std::string NormalizePythonPackageName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool inRun = false;
  for (char c : name) {
    // Only the first separator of a run emits a dash, so "a-_.b" gives "a-b". Runs at either end
    // are kept as a dash too: "_x" gives "-x".
    if (c == '-' || c == '_' || c == '.') {
      if (!inRun) out.push_back('-');
      inRun = true;
      continue;
    }
    inRun = false;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

Status CreatePackageRecords(Store& db, std::vector<PackageRecord>& records) {
  if (records.empty()) return Ok();
  for (auto& r : records) {
    if (r.Language == PackageLanguagePython) r.Name = NormalizePythonPackageName(r.Name);
  }
  // A single statement is atomic by itself and needs no transaction.
  if (records.size() <= kPackageRowsPerStatement) return insertChunk(db, records, 0, records.size());
  return InTransaction(db, [&](Store& tx) -> Status {
    for (size_t from = 0; from < records.size(); from += kPackageRowsPerStatement) {
      // 13,000 records go in as 0-6000, 6000-12000 and 12000-13000. An error leaves the lambda at
      // once and undoes the earlier chunks.
      HY_TRY(insertChunk(tx, records, from, std::min(records.size(), from + kPackageRowsPerStatement)));
    }
    return Ok();
  });
}

Status DeleteAllPackageInfoByBundleId(Store& db, storetypes::BundleId id) {
  return InTransaction(db, [&](Store& tx) -> Status {
    HY_TRY(tx.Exec(tx.Rebind("UPDATE bundles SET venv_path = NULL, venv_built_at = NULL, packages_migrated = NULL "
                             "WHERE id = ?"),
                   id));
    HY_TRY(tx.Exec(tx.Rebind("DELETE FROM packages WHERE bundle_id = ?"), id));
    return Ok();
  });
}

Status DeletePackageRecordsByBundleIdAndLanguage(StatementRunner& db, storetypes::BundleId id,
                                                 std::string_view language) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM packages WHERE bundle_id = ? AND language = ?"), id, std::string(language)));
  return Ok();
}

Status DeletePackageRecordsByVenvPath(StatementRunner& db, std::string_view path) {
  // The bundles are found through their stored venv_path, so this must run before that column is
  // cleared; afterwards the subquery no longer finds them.
  HY_TRY(db.Exec(db.Rebind("DELETE FROM packages WHERE language = 'python' AND bundle_id IN (SELECT id FROM bundles "
                           "WHERE venv_path = ?)"),
                 std::string(path)));
  return Ok();
}

Result<std::vector<PackageRecord>> GetPackageRecordsByBundleId(StatementRunner& db, storetypes::BundleId id) {
  std::vector<PackageRecord> rows;
  HY_TRY(db.Select(rows, db.Rebind("SELECT * FROM packages WHERE bundle_id = ? ORDER BY language, LOWER(name)"), id));
  return rows;
}

Result<std::vector<storetypes::BundleId>> GetBundleIdsByPackage(StatementRunner& db, std::string_view name,
                                                              const versioning::Specifier* spec) {
  auto [filter, args] = nameFilter(name);
  std::vector<PackageRecord> rows;
  HY_TRY(db.SelectArgs(rows, db.Rebind("SELECT * FROM packages WHERE " + filter), std::move(args)));
  std::vector<storetypes::BundleId> ids;
  for (const auto& r : rows) {
    // Versions are compared here, after all rows of the name are loaded. A bundle with matching
    // Python and R packages is listed twice.
    if (spec == nullptr || spec->Matches(r.Version)) ids.push_back(r.BundleId);
  }
  return ids;
}

Result<std::pair<std::vector<AppPackageRecord>, paging::OffsetInfo>> GetExtendedPackageRecordsByName(
    StatementRunner& db, std::string_view name, const paging::OffsetParams& params) {
  std::string filter;
  std::vector<SqlValue> args;
  if (!name.empty()) std::tie(filter, args) = nameFilter(name);
  // Runs before the page arguments are added, as the count has placeholders for the filter only.
  // It receives a copy of args, which the page query needs again. It also rejects page numbers
  // below 1, which would give a negative offset.
  HY_TRY_ASSIGN(paging::OffsetInfo info, paging::NewOffsetInfo(db, params, "packages", filter, args));
  std::string query =
      "SELECT packages.*, bundles.r_version, bundles.py_version, apps.id AS app_id, apps.guid AS app_guid FROM "
      "packages, bundles, apps WHERE packages.bundle_id = bundles.id AND bundles.app_id = apps.id";
  if (!filter.empty()) query += " AND " + filter;
  // Version and bundle order the rows of one package used by many bundles, so that LIMIT and
  // OFFSET cut at stable places.
  query += " ORDER BY packages.language, LOWER(packages.name), packages.version, packages.bundle_id LIMIT ? OFFSET ?";
  args.push_back(SqlValue::Int(params.PageSize));
  args.push_back(SqlValue::Int(params.Offset()));
  std::vector<AppPackageRecord> rows;
  HY_TRY(db.SelectArgs(rows, db.Rebind(query), std::move(args)));
  return std::make_pair(std::move(rows), info);
}

}  // namespace halyard::store
