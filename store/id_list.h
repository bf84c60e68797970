// Lists of ids bound as one argument. A statement over any number of items
// keeps one text, which each connection prepares once, and stays clear of
// the bound on parameters that an IN list of one parameter per id meets
// past 65,535 ids on PostgreSQL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/guid.h"
#include "store/storetypes/ids.h"
#include "store/storetypes/sql_value.h"

namespace halyard::store {

// "column IN (...)" over the ids of the one "?" it holds, in the form of
// driverName ("N/A", which no database accepts, for another driver).
std::string IdListCondition(std::string_view driverName, std::string_view column);
// The ids as the argument of that "?".
SqlValue IdListArg(std::string_view driverName, const std::vector<int64_t>& ids);
template <class Tag>
SqlValue IdListArg(std::string_view driverName, const std::vector<storetypes::TypedInt<Tag>>& ids) {
  std::vector<int64_t> bare;
  bare.reserve(ids.size());
  for (const auto& id : ids) bare.push_back(id.Int64());
  return IdListArg(driverName, bare);
}

// The same over a GUID column. SQLite holds GUIDs as blobs, which a JSON
// array cannot carry, so there the column's hex text is compared: its index
// goes unused, and the condition belongs beside one that narrows the rows.
std::string GuidListCondition(std::string_view driverName, std::string_view column);
SqlValue GuidListArg(std::string_view driverName, const std::vector<GUID>& guids);

}  // namespace halyard::store
