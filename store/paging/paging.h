// Paging of long listings: offset paging (page N of size S with the total)
// and cursor paging on the row id (first, last, after or before an id), with
// the existence probes that tell whether rows lie before and after a page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "store/filter/sql_clause.h"
#include "store/paging/errors.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/record_fields.h"

namespace halyard::store::paging {

// A row id, or no cursor.
struct Cursor {
  int64_t Value = 0;
  bool Valid = false;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

struct Cursors {
  Cursor Previous;
  Cursor Next;
  friend bool operator==(const Cursors&, const Cursors&) = default;
};

// A cursor-paging request.
struct Params {
  bool First = false;
  Cursor NextCursor;
  Cursor PreviousCursor;
  bool Last = false;
  int32_t Limit = 0;
  bool AscOrder = false;

  // "inconsistent query params" for first or last with anything else,
  // "limit cannot be zero or negative". Both cursors together bound a range.
  [[nodiscard]] Status Validate() const;
};

// Adds the caller's conditions (never an ORDER BY) to a clause.
using FilterBuilderFunction = std::function<filter::SimpleSqlClause(filter::SimpleSqlClause)>;

struct PagedClause {
  filter::SimpleSqlClause clause;
  // The rows come in the opposite of the requested direction: reverse them.
  bool reverseResults = false;
};

// The paging tail ordered by id: conditions of the builder, the cursor
// conditions, ORDER BY id and LIMIT.
[[nodiscard]] Result<PagedClause> BuildClauseWithFilter(const Params& params, const FilterBuilderFunction& builder);
[[nodiscard]] Result<PagedClause> BuildClause(const Params& params);

// The probes and the count are templates over the runner they query (the
// store's StatementRunner, filter::GetsIn), so that paging needs no store.
namespace internal {
filter::SimpleSqlClause Unchanged(filter::SimpleSqlClause c);

template <class Runner>
  requires filter::GetsIn<Runner, bool>
Result<bool> Exists(Runner& executor, std::string_view table, const filter::SimpleSqlClause& c) {
  bool exists = false;
  HY_TRY(executor.GetIn(exists, Sprintf("SELECT EXISTS(SELECT 1 FROM %s WHERE 1=1 %s)", std::string(table), c.String()),
                        c.Params));
  return exists;
}
}  // namespace internal

// Whether rows exist before firstId and after lastId in the direction of
// params (with the builder's conditions).
template <class Runner>
  requires filter::GetsIn<Runner, bool>
[[nodiscard]] Result<Cursors> GenerateCursorsWithFilter(Runner& executor, std::string_view fromTable, int64_t firstId,
                                                        int64_t lastId, const Params& params,
                                                        const FilterBuilderFunction& builder) {
  bool asc = params.AscOrder;
  auto before = builder(filter::NewClause());
  before.Where(asc ? "id < ?" : "id > ?", firstId);
  auto after = builder(filter::NewClause());
  after.Where(asc ? "id > ?" : "id < ?", lastId);
  Cursors out;
  HY_TRY_ASSIGN(bool hasBefore, internal::Exists(executor, fromTable, before));
  if (hasBefore) out.Previous = Cursor{firstId, true};
  HY_TRY_ASSIGN(bool hasAfter, internal::Exists(executor, fromTable, after));
  if (hasAfter) out.Next = Cursor{lastId, true};
  return out;
}
template <class Runner>
  requires filter::GetsIn<Runner, bool>
[[nodiscard]] Result<Cursors> GenerateCursors(Runner& executor, std::string_view fromTable, int64_t firstId,
                                              int64_t lastId, const Params& params) {
  return GenerateCursorsWithFilter(executor, fromTable, firstId, lastId, params, internal::Unchanged);
}

using PageNumber = int32_t;
using TotalCount = int32_t;

// An offset-paging request ("page_number" from 1, "page_size" from 1,
// "asc_order").
struct OffsetParams {
  paging::PageNumber PageNumber = 1;
  int32_t PageSize = 20;
  bool AscOrder = true;
  // (PageNumber - 1) * PageSize.
  int64_t Offset() const { return (static_cast<int64_t>(PageNumber) - 1) * PageSize; }
};

struct OffsetInfo {
  paging::PageNumber CurrentPageNumber = 0;
  paging::TotalCount TotalCount = 0;
  static constexpr auto Fields() {
    return std::tuple{util::Field("CurrentPageNumber", &OffsetInfo::CurrentPageNumber, "current_page"),
                      util::Field("TotalCount", &OffsetInfo::TotalCount, "total")};
  }
  friend bool operator==(const OffsetInfo&, const OffsetInfo&) = default;
};

// Counts "SELECT COUNT(*) FROM fromClause [WHERE filterClause]" with
// filterArgs (IN lists expanded) and returns the requested page number with
// the total. "PageNumber cannot be less than 1" below page 1.
template <class Runner>
  requires filter::GetsIn<Runner, TotalCount>
[[nodiscard]] Result<OffsetInfo> NewOffsetInfo(Runner& executor, const OffsetParams& params,
                                               std::string_view fromClause, std::string_view filterClause,
                                               std::vector<SqlValue> filterArgs) {
  if (params.PageNumber < 1) return Unexpected(errors::New("PageNumber cannot be less than 1"));
  std::string where = filterClause.empty() ? std::string() : "WHERE " + std::string(filterClause);
  TotalCount total = 0;
  HY_TRY(executor.GetIn(total, Sprintf("SELECT COUNT(*) FROM %s %s", std::string(fromClause), where),
                        std::move(filterArgs)));
  return OffsetInfo{params.PageNumber, total};
}

}  // namespace halyard::store::paging
