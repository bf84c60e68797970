// The one-row read the record operations share: rebound, with no row as
// ErrorNotFound.
#pragma once

#include <string>

#include "store/errors.h"
#include "store/executor.h"
#include "util/errors.h"

namespace halyard::store {

// The row query reads with args bound, as a T; ErrorNotFound when there is
// none, other errors unchanged.
template <class T, class... A>
[[nodiscard]] Result<T> GetOne(StatementRunner& db, const std::string& query, const A&... args) {
  T rec;
  HY_TRY(NoRowsAs(db.Get(rec, db.Rebind(query), args...), ErrorNotFound));
  return rec;
}

}  // namespace halyard::store
