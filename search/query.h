// The one-line search language of the search endpoints: free text split
// into keywords and key:value filters, with the helpers every engine shares
// (LIKE escaping of keywords, text as a boolean, the total count and the
// page window). No query text is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/executor.h"
#include "store/filter/entity_filter.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"

namespace halyard::search {

// Per-request options; Order 1 descending, 2 ascending, 0 unset; an empty
// Sort takes the engine's default.
struct Options {
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  int Order = 0;
  std::string Sort;
};

struct ParsedQuery {
  std::vector<std::string> Keywords;
  store::filter::EntityFilters Filters;
};

// The tokens of the query: white space separates, double quotes make a
// phrase (or a quoted filter value after "key:"), a backslash makes the
// next character ordinary.
std::vector<std::string> TokenizeQuery(std::string_view query);
// Keywords and filters, both in query order. A token whose key (lower
// case, a leading "-" negating) is one of keys is a filter; "is:k" and
// "not:k" stand for "k:true" and "k:false"; a filter whose values are
// malformed is dropped; everything else is a keyword as written.
ParsedQuery ParseQuery(std::string_view query, const std::vector<std::string>& keys);
// Comma-separated values by the CSV rules, sorted without repeats; empty
// when malformed.
std::vector<std::string> ParseFilterValues(std::string_view value);
// The keyword without a leading "-", escaped for LIKE with ESCAPE '\', and
// the prefix "NOT " for a negated keyword ("" otherwise).
std::pair<std::string, std::string> ProcessKeyword(std::string_view keyword);
// "1", "t", "T", "TRUE", "true", "True" and their false forms; nullopt for
// anything else.
std::optional<bool> BoolValue(std::string_view value);

// The page window: page and size default to 1 and 20 when 0 or less.
class Paginator {
 public:
  static constexpr int64_t kDefaultPageNumber = 1;
  static constexpr int64_t kDefaultPageSize = 20;
  // query + " LIMIT ? OFFSET ?", with the size and offset appended to args.
  void Paginate(int64_t pageNumber, int64_t pageSize, std::string& query, std::vector<store::SqlValue>& args) const;
};

// The number of rows the query ("?" placeholders, lists already expanded)
// yields; database errors unchanged.
[[nodiscard]] Result<int64_t> TotalCount(store::StatementRunner& db, std::string_view query,
                                         const std::vector<store::SqlValue>& args);

}  // namespace halyard::search
