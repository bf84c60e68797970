// The checks of a database migration: the row counts of every table, then
// every row and column. Differing counts and missing rows or columns fail
// at once; differing values are warned about one by one and then fail the
// check together.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmd/migrate/migration/common.h"

namespace halyard::migration {

using DumpRow = std::map<std::string, store::SqlValue>;

[[nodiscard]] Status VerifyDBRows(MigrationStore& source, MigrationStore& target,
                                  const std::vector<std::string>& tables);
[[nodiscard]] Status VerifyDBIntegrity(MigrationStore& source, MigrationStore& target,
                                       const std::vector<std::string>& tables, bool toSQLite);

// The table's rows, GUIDs in the form of the database opened last, in the
// order sortDump gives.
[[nodiscard]] Result<std::vector<DumpRow>> dumpTable(MigrationStore& db, const std::string& table);
// Orders rows so that equal data pairs up by position whatever the
// database: by an integer id when every row has one, else by every column
// in name order (null first, then numbers, times to the second, texts and
// bytes).
void sortDump(std::vector<DumpRow>& rows);

// Whether a source and a target value count as equal; the SQLite side is
// the target's value when toSQLite.
bool equals(const store::SqlValue& source, const store::SqlValue& target, bool toSQLite);
// {equal, applied}: applies when both are texts or bytes that parse as JSON.
std::pair<bool, bool> tryJSONEquals(const store::SqlValue& a, const store::SqlValue& b);

// A value as text: plain (%+v) or literal (%#v, texts quoted).
std::string render(const store::SqlValue& v, bool literal);

}  // namespace halyard::migration
