/*
 * Turns a cursor-paging request into the conditions, order and limit of a query on the row id. The
 * request is validated first, then the caller's filter is applied, and the cursor conditions are
 * added to it. Pages counted from the far end are read backwards and flagged for the caller to
 * reverse.
 */
#include "store/paging/paging.h"

namespace halyard::store::paging {

namespace {

void OrderById(filter::SimpleSqlClause& c, bool ascending) { c.OrderBy("id", ascending); }

}  // namespace

filter::SimpleSqlClause internal::Unchanged(filter::SimpleSqlClause c) { return c; }

Status Params::Validate() const {
  if (First && (Last || PreviousCursor.Valid || NextCursor.Valid)) {
    return Unexpected(errors::New("inconsistent query params"));
  }
  if (Last && (First || PreviousCursor.Valid || NextCursor.Valid)) {
    return Unexpected(errors::New("inconsistent query params"));
  }
  if (Limit <= 0) return Unexpected(errors::New("limit cannot be zero or negative"));
  return Ok();
}

Result<PagedClause> BuildClauseWithFilter(const Params& params, const FilterBuilderFunction& builder) {
  HY_TRY(params.Validate());
  PagedClause out{builder(filter::NewClause()), false};
  auto& c = out.clause;
  bool asc = params.AscOrder;
  bool prev = params.PreviousCursor.Valid, next = params.NextCursor.Valid;
  if (params.First || (!params.Last && !prev && !next)) {
    OrderById(c, asc);
  } else if (params.Last) {
    // Reading from the far end lets LIMIT keep the last rows: for ids 1 to 10, ascending with
    // limit 3, it fetches 10, 9, 8.
    OrderById(c, !asc);
    out.reverseResults = true;
  } else if (prev && next) {
    // Both bounds are exclusive: ascending, next 10 and previous 20 select ids 11 to 19.
    c.Where(asc ? "id > ?" : "id < ?", params.NextCursor.Value);
    c.Where(asc ? "id < ?" : "id > ?", params.PreviousCursor.Value);
    OrderById(c, asc);
  } else if (next) {
    c.Where(asc ? "id > ?" : "id < ?", params.NextCursor.Value);
    OrderById(c, asc);
  } else {
    c.Where(asc ? "id < ?" : "id > ?", params.PreviousCursor.Value);
    // The rows nearest the cursor come first; the caller reverses them.
    OrderById(c, !asc);
    out.reverseResults = true;
  }
  c.Limit(static_cast<int64_t>(params.Limit));
  return out;
}

Result<PagedClause> BuildClause(const Params& params) { return BuildClauseWithFilter(params, internal::Unchanged); }

}  // namespace halyard::store::paging
