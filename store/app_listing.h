// Content listings: filters and a free-text search compiled into SQL
// conditions (field names through a fixed map, every value bound), and the
// listings for an unrestricted caller, an anonymous visitor and a user.
// Visibility per item is the caller's: UserHasRole on each record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/authroles/app_role.h"
#include "store/apps.h"
#include "store/filter/entity_filter.h"
#include "store/storetypes/sql_value.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::store {

// Conditions, each beginning with "AND", and their arguments in order.
struct SqlConditions {
  std::string Text;
  std::vector<SqlValue> Args;
};

// The filter fields a content listing accepts: the mapped ones
// ("account_id", "account_guid", "name"), the special "tag", "deployed" and
// "locked", and a fixed list of apps columns.
const std::vector<std::string>& AppListingFilterFields();

// Compiles the filters; API error 11 for a field outside
// AppListingFilterFields. List arguments are expanded later (ExpandIn).
[[nodiscard]] Result<SqlConditions> CompileAppFilters(const filter::EntityFilters& filters);
// The search condition for a non-empty text (ten prefix matches, the term
// bound once each); nothing for an empty text.
SqlConditions CompileAppSearch(std::string_view driver, std::string_view search);
// Whether a search term can match stored text at all: stored text is
// valid UTF-8 without NUL (PostgreSQL refuses anything else) and SQLite
// refuses patterns past 50,000 bytes, so longer terms (over 16 KiB) and
// the others match nothing and are answered without a statement, alike on
// both back ends.
bool SearchableText(std::string_view term);
// "%", "_" and "\" escaped for a LIKE pattern with ESCAPE '\'.
std::string EscapeLikeTerm(std::string_view term);

// With all: ListAppRecordsAll; without a signed-in user (Id 0):
// ListAppRecordsAllAccess; else ListAppRecordsForUser. Newest deployment
// first, then the highest id.
[[nodiscard]] Result<std::vector<AuthAppRecord>> ListAppRecords(StatementRunner& db,
                                                                const filter::EntityFilters& filters,
                                                                const UserRecord& user, auth::authroles::AppRole min,
                                                                bool all, std::string_view search);
// Every item that passes the filters, with its owner's columns.
[[nodiscard]] Result<std::vector<AuthAppRecord>> ListAppRecordsAll(StatementRunner& db,
                                                                   const filter::EntityFilters& filters,
                                                                   std::string_view search);
// Items open to everyone ("all") that pass the filters.
[[nodiscard]] Result<std::vector<AuthAppRecord>> ListAppRecordsAllAccess(StatementRunner& db,
                                                                         const filter::EntityFilters& filters,
                                                                         std::string_view search);
// Every item that passes the filters, carrying the user's own row's role
// when it is min or stronger. Without a "deployed" filter undeployed items
// are the owner's alone; without a "locked" filter locked items are left
// out.
[[nodiscard]] Result<std::vector<AuthAppRecord>> ListAppRecordsForUser(StatementRunner& db,
                                                                       const filter::EntityFilters& filters,
                                                                       std::string_view search, const UserRecord& user,
                                                                       auth::authroles::AppRole min);

}  // namespace halyard::store
