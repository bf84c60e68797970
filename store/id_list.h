// Lists of ids bound as one argument. A statement over any number of items
// keeps one text, which each connection prepares once, and stays clear of
// the bound on parameters that an IN list of one parameter per id meets
// past 65,535 ids on PostgreSQL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/storetypes/sql_value.h"

namespace halyard::store {

// "column IN (...)" over the ids of the one "?" it holds, in the form of
// driverName ("N/A", which no database accepts, for another driver).
std::string IdListCondition(std::string_view driverName, std::string_view column);
// The ids as the argument of that "?".
SqlValue IdListArg(std::string_view driverName, const std::vector<int64_t>& ids);

}  // namespace halyard::store
