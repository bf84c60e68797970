// The audit command: the audit log straight from the database, optionally
// within a time window, page by page (each page written and flushed before
// the next is read) as an aligned table, JSON lines or CSV.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cmd/accountctl/command.h"
#include "store/audit.h"

namespace halyard::accountctl {

inline constexpr int64_t kAuditPageSize = 10000;

// The request after a page, or one with Limit 0 when the window is done.
// Every request is bounded by identifiers: entries strictly beyond the
// cursor and strictly before the window's far bound (Previous of first),
// so gaps in the identifiers neither lose entries nor admit outsiders.
store::GetAuditLogsParams getNewParams(const store::GetAuditLogsParams& first, const store::paging::Cursors& cursors,
                                       int64_t pageSize);

// A -since or -until value completed from "XXXX-01-01T00:00:00Z" (read as
// UTC); a value of 20 characters or more is parsed as RFC 3339 as given.
[[nodiscard]] Result<store::TimePoint> parseAuditTime(std::string_view value);

class ListAuditsCmd final : public Command {
 public:
  explicit ListAuditsCmd(GenericCmd shared, int64_t pageSize = kAuditPageSize)
      : Command(std::move(shared)), auditPageSize_(pageSize) {}
  Status ParseFlags() override;
  // Two format options fail before the database is read.
  Status Run() override;

 private:
  struct auditWriter {
    std::function<Status(const store::ActionEntry&)> write;
    std::function<Status()> flush;
  };
  // The first request: the window's near end as Next, its far end as
  // Previous (one past the last identifier inside it).
  [[nodiscard]] Result<store::GetAuditLogsParams> getParams();
  [[nodiscard]] Result<auditWriter> createAuditWriter();
  [[nodiscard]] Status printPages(const store::GetAuditLogsParams& first, const auditWriter& writer);

  bool tableOutput_ = false;
  bool jsonOutput_ = false;
  bool csvOutput_ = false;
  bool csvLegacy_ = false;
  std::string tsFrom_;
  std::string tsTo_;
  int64_t auditPageSize_;
};

}  // namespace halyard::accountctl
