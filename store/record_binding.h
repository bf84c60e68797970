// A record type's stored columns as bindings, built by store/record.h. The
// declarations stand apart so that a record's own header can say where its
// bindings are compiled: a record read in dozens of units (AppRecord) has
// them compiled once, in its package, instead of in each of those units.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

template <class T>
concept Record = util::HasFields<T>;

// One stored column of Rec, its embedded records' columns included.
template <class Rec>
struct ColumnBinding {
  std::string_view column;
  std::function<Status(Rec&, SqlValue&&)> scan;
  std::function<Result<SqlValue>(const Rec&)> bind;
};

template <Record Rec>
const std::vector<ColumnBinding<Rec>>& ColumnBindings();

}  // namespace halyard::store
