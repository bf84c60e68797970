// The search engine behind the API's one-line content search: the query
// language compiled into one statement over apps and its neighbours, the
// total count, then one page. Built once at start-up and shared; it holds
// no per-request state. Callers bound the page size (1 to 500) first.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "search/query.h"
#include "search/variant_search.h"
#include "store/apps.h"
#include "store/audit.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::search {

template <class Row>
struct Page {
  std::vector<Row> Records;
  // Every matching row, before paging.
  int64_t Total = 0;
};

// The filter keys of the content search.
const std::vector<std::string>& ContentKeys();
// The filter keys of the variant search.
const std::vector<std::string>& VariantKeys();
// The filter keys of the audit-log search.
const std::vector<std::string>& AuditLogKeys();

class Engine {
 public:
  explicit Engine(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  // The items matching query that searcher may see, one page of them.
  // Errors of the principal, tag or package lookups, the count or the
  // fetch come back unchanged.
  [[nodiscard]] Result<Page<store::AuthAppRecord>> Content(std::string_view query, const store::UserRecord& searcher,
                                                           const Options& options) const;
  // Audit entries matching query, newest first unless Order is 2. A Sort
  // fails with "sort option is not supported for audit logs"; filter
  // values that do not fit their key leave that filter out.
  // The variants searcher may see that match query. A malformed "failed"
  // or "skipped" filter fails with an error wrapping ErrInvalidFailedSince
  // or ErrInvalidSkippedSince.
  [[nodiscard]] Result<Page<VariantSearchRecord>> Variants(std::string_view query, const store::UserRecord& searcher,
                                                           const Options& options) const;
  [[nodiscard]] Result<Page<store::ActionEntry>> AuditLogs(std::string_view query, const Options& options) const;

 private:
  std::shared_ptr<store::Store> store_;
  Paginator paginator_;
};

std::shared_ptr<Engine> New(std::shared_ptr<store::Store> store);

// Exposed for the benchmark and the plan checks: the filtered statement
// ("?" placeholders, lists expanded) and its arguments, before ordering.
struct ContentStatement {
  std::string Sql;
  std::vector<store::SqlValue> Args;
  std::string Order;
};
[[nodiscard]] Result<ContentStatement> BuildContentStatement(store::StatementRunner& db, std::string_view query,
                                                             const store::UserRecord& searcher, const Options& options);

}  // namespace halyard::search
