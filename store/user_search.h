// Listing and search of users: pages in name order, the prefix search an
// operator types with its relevance score, the multi-word driver shared
// with the directory searches, and the orderings of user records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "store/executor.h"
#include "store/filter/entity_filter.h"
#include "store/paging/paging.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::store {

// A user with its search score (0 outside a search).
struct ScoredUserRecord : public UserRecord {
  int64_t Score = 0;
  static constexpr auto Fields() {
    return std::tuple_cat(UserRecord::Fields(),
                          std::tuple{util::Field("Score", &ScoredUserRecord::Score, "score")});
  }
};

using UserRecords = std::vector<UserRecord>;
using ScoredUserRecords = std::vector<ScoredUserRecord>;

// Sorts by CompareUserRecords.
void SortUserRecords(UserRecords& users);
// Sorts the higher score first, equal scores by CompareUserRecords.
void SortScoredUserRecords(ScoredUserRecords& users);
bool LessScoredUserRecord(const ScoredUserRecord& a, const ScoredUserRecord& b);

// s lower-cased rune by rune with Unicode's simple mappings; invalid UTF-8,
// overlong forms included, is copied as it stands and is never a letter.
std::string LowerUnicode(std::string_view s);
// <0, 0 or >0: identical texts are equal; otherwise their lower-cased forms
// decide, and the texts themselves when those are equal.
int CompareFold(std::string_view a, std::string_view b);
// CompareFold on first name, last name, username and e-mail, then the
// provider keys byte-wise.
int CompareUserRecords(const UserRecord& a, const UserRecord& b);
// Whether str1 sorts before str2 for the typed prefix: names that begin
// with it first, shorter first, then the lower-cased texts.
bool scoredPrefix(std::string_view str1, std::string_view str2, std::string_view prefix);

// 1000 for equal texts, 100 + 100/(extra bytes) when value begins with
// term, else 0; both lower-cased and trimmed first.
int64_t scoreValueWithTerm(std::string_view value, std::string_view term);
int64_t scoreValueWithTerms(std::string_view value, const std::vector<std::string>& terms);
// The summed best scores of first name, last name and username, divided by
// the number of terms.
int64_t ScoreUserRecord(const std::vector<std::string>& terms, const UserRecord& user);

// The words of query, and the whole query as a further term when there
// are several.
std::vector<std::string> SearchTerms(std::string_view query);
using UserSearchFn = std::function<Result<std::vector<UserRecord>>(const std::string& term)>;
// Runs search for each term, merges the users by provider key, scores and
// sorts them and keeps the first limit (all for 0). The first failing term
// ends it with that error alone.
[[nodiscard]] Result<ScoredUserRecords> SplitSearchTerms(std::string_view query, const UserSearchFn& search,
                                                         int limit);

struct UserListing {
  ScoredUserRecords Users;
  paging::OffsetInfo Info;
};

// Without a query (and without includeRemote) one page of the users
// passing filters, in name order; otherwise up to a page of search results
// by score, reported as page 1. Filter fields are "status" (values
// "locked", "inactive") or columns of users; anything else is refused with
// API error 11.
[[nodiscard]] Result<UserListing> ListUsers(StatementRunner& db, const filter::EntityFilters& filters,
                                            std::string_view query, bool includeRemote,
                                            const paging::OffsetParams& queryParams);

// The SQL pieces of the listing, each a condition and its arguments.
struct SqlCondition {
  std::string sql;
  std::vector<SqlValue> args;
};
[[nodiscard]] Result<SqlCondition> buildUserFilterClause(const filter::EntityFilters& filters);
[[nodiscard]] Result<SqlCondition> buildStatusClause(const filter::EntityFilter& filter);
SqlCondition buildUserSearchClause(std::string_view word, std::string_view driverName);
[[nodiscard]] Result<UserListing> simpleEnumUsers(StatementRunner& db, const filter::EntityFilters& filters,
                                                  const paging::OffsetParams& params);
[[nodiscard]] Result<UserRecords> listUsersSinglePrefix(StatementRunner& db, const filter::EntityFilters& filters,
                                                        std::string_view word, int64_t limit);

}  // namespace halyard::store
