// Which tracked tables a statement may write, read from its text, so the
// handle can bump their generations once the write commits.
#pragma once

#include <string_view>

#include "store/generations.h"

namespace halyard::store::internal {

// The tracked tables named as the target of an INSERT, REPLACE, UPDATE,
// DELETE or TRUNCATE anywhere in sql (a CTE or trigger body too), and all of
// them for a schema change (CREATE, ALTER, DROP). A statement that begins
// with SELECT or PRAGMA writes nothing.
TableMask WrittenTables(std::string_view sql);

}  // namespace halyard::store::internal
