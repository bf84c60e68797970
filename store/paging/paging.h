// Paging of long listings: offset paging (page N of size S with the total)
// and cursor paging on the row id (first, last, after or before an id), with
// the existence probes that tell whether rows lie before and after a page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/executor.h"
#include "store/filter/sql_clause.h"
#include "store/paging/errors.h"
#include "util/errors.h"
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

// Whether rows exist before firstId and after lastId in the direction of
// params (with the builder's conditions).
[[nodiscard]] Result<Cursors> GenerateCursorsWithFilter(StatementRunner& executor, std::string_view fromTable,
                                                        int64_t firstId, int64_t lastId, const Params& params,
                                                        const FilterBuilderFunction& builder);
[[nodiscard]] Result<Cursors> GenerateCursors(StatementRunner& executor, std::string_view fromTable, int64_t firstId,
                                              int64_t lastId, const Params& params);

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
[[nodiscard]] Result<OffsetInfo> NewOffsetInfo(StatementRunner& executor, const OffsetParams& params,
                                               std::string_view fromClause, std::string_view filterClause,
                                               std::vector<SqlValue> filterArgs);

}  // namespace halyard::store::paging
