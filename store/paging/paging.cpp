#include "store/paging/paging.h"

#include "util/fmt.h"

namespace halyard::store::paging {

namespace {

filter::SimpleSqlClause Unchanged(filter::SimpleSqlClause c) { return c; }

void OrderById(filter::SimpleSqlClause& c, bool ascending) { c.OrderBy("id", ascending); }

Result<bool> Exists(StatementRunner& executor, std::string_view table, const filter::SimpleSqlClause& c) {
  bool exists = false;
  HY_TRY(executor.GetIn(exists, Sprintf("SELECT EXISTS(SELECT 1 FROM %s WHERE 1=1 %s)", std::string(table), c.String()),
                        c.Params));
  return exists;
}

}  // namespace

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
    OrderById(c, !asc);
    out.reverseResults = true;
  } else if (prev && next) {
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

Result<PagedClause> BuildClause(const Params& params) { return BuildClauseWithFilter(params, Unchanged); }

Result<Cursors> GenerateCursorsWithFilter(StatementRunner& executor, std::string_view fromTable, int64_t firstId,
                                          int64_t lastId, const Params& params, const FilterBuilderFunction& builder) {
  bool asc = params.AscOrder;
  auto before = builder(filter::NewClause());
  before.Where(asc ? "id < ?" : "id > ?", firstId);
  auto after = builder(filter::NewClause());
  after.Where(asc ? "id > ?" : "id < ?", lastId);
  Cursors out;
  HY_TRY_ASSIGN(bool hasBefore, Exists(executor, fromTable, before));
  if (hasBefore) out.Previous = Cursor{firstId, true};
  HY_TRY_ASSIGN(bool hasAfter, Exists(executor, fromTable, after));
  if (hasAfter) out.Next = Cursor{lastId, true};
  return out;
}

Result<Cursors> GenerateCursors(StatementRunner& executor, std::string_view fromTable, int64_t firstId,
                                int64_t lastId, const Params& params) {
  return GenerateCursorsWithFilter(executor, fromTable, firstId, lastId, params, Unchanged);
}

Result<OffsetInfo> NewOffsetInfo(StatementRunner& executor, const OffsetParams& params, std::string_view fromClause,
                                 std::string_view filterClause, std::vector<SqlValue> filterArgs) {
  if (params.PageNumber < 1) return Unexpected(errors::New("PageNumber cannot be less than 1"));
  std::string where = filterClause.empty() ? std::string() : "WHERE " + std::string(filterClause);
  TotalCount total = 0;
  HY_TRY(executor.GetIn(total, Sprintf("SELECT COUNT(*) FROM %s %s", std::string(fromClause), where),
                        std::move(filterArgs)));
  return OffsetInfo{params.PageNumber, total};
}

}  // namespace halyard::store::paging
