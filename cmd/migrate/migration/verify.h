// The checks of a database migration: the row counts of every table, then
// every row and column. Differing counts and missing rows or columns fail
// at once; differing values are warned about one by one and then fail the
// check together.
#pragma once

#include <string>
#include <vector>

#include "cmd/migrate/migration/common.h"

namespace halyard::migration {

// A table as read: its columns in name order and each row's values in
// that order.
struct Dump {
  std::vector<std::string> columns;
  std::vector<std::vector<store::SqlValue>> rows;
  // The column's index, or -1.
  int Column(std::string_view name) const;
};

[[nodiscard]] Status VerifyDBRows(MigrationStore& source, MigrationStore& target,
                                  const std::vector<std::string>& tables);
[[nodiscard]] Status VerifyDBIntegrity(MigrationStore& source, MigrationStore& target,
                                       const std::vector<std::string>& tables, bool toSQLite);

// The table's rows, GUIDs in the form of the database opened last, in the
// order sortDump gives.
[[nodiscard]] Result<Dump> dumpTable(MigrationStore& db, const std::string& table);
// Orders rows so that equal data pairs up by position whatever the
// database: by an integer id when every row has one, else by every column
// in name order (null first, then numbers, times to the second, texts and
// bytes).
void sortDump(Dump& dump);

// Whether a source and a target value count as equal; the SQLite side is
// the target's value when toSQLite.
bool equals(const store::SqlValue& source, const store::SqlValue& target, bool toSQLite);
// {equal, applied}: applies when both are texts or bytes that parse as JSON.
std::pair<bool, bool> tryJSONEquals(const store::SqlValue& a, const store::SqlValue& b);

// A value as text: plain (%+v) or literal (%#v, texts quoted).
std::string render(const store::SqlValue& v, bool literal);

}  // namespace halyard::migration
