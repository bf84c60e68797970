#include <algorithm>

#include "cmd/migrate/migration/migrate.h"
#include "util/fmt.h"

namespace halyard::migration {

Status Prep(MigrationStore& target, const std::string& countTable, const std::vector<std::string>& tables) {
  const auto& reference = ReferenceTables(countTable == "users");
  // Every table counts: a copy that failed or was killed left rows in some
  // table, maybe not in the one a server fills first.
  for (const auto& table : tables) {
    if (std::find(reference.begin(), reference.end(), table) != reference.end()) continue;
    HY_TRY_ASSIGN(int64_t n, CountRows(target.Runner(), table));
    if (n > 0) {
      return Unexpected(errors::New(
          "The database we are migrating to already has Halyard data. Please wipe the database and try again."));
    }
  }
  return Ok();
}

}  // namespace halyard::migration
