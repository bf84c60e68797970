#include "cmd/accountctl/audit.h"

#include <limits>
#include <memory>

#include "util/csv.h"
#include "util/fmt.h"
#include "util/stdlog.h"
#include "util/tabwriter.h"
#include "util/timefmt.h"

namespace halyard::accountctl {
namespace {

constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kCompletion = "XXXX-01-01T00:00:00Z";
constexpr std::string_view kLegacyCSVTime = "2006-01-02 15:04:05 -0700 MST";
constexpr std::string_view kTableTime = "2006-01-02 15:04 -0700 MST";

store::NullInt64 id(int64_t v) { return store::NullInt64{v, true}; }

}  // namespace

Result<store::TimePoint> parseAuditTime(std::string_view value) {
  std::string text(value);
  if (text.size() < kCompletion.size()) text += kCompletion.substr(text.size());
  return util::ParseTime(kRFC3339, text);
}

store::GetAuditLogsParams getNewParams(const store::GetAuditLogsParams& first, const store::paging::Cursors& cursors,
                                       int64_t pageSize) {
  store::GetAuditLogsParams next;
  next.AscOrder = first.AscOrder;
  if (!cursors.Next.Valid) return next;
  const int64_t cursor = cursors.Next.Value;
  if (first.Previous.Valid) {
    // Nothing lies strictly between the cursor and the far bound.
    const int64_t far = first.Previous.Int64;
    if (first.AscOrder ? cursor >= far - 1 : cursor <= far + 1) return next;
    next.Previous = first.Previous;
  }
  next.Next = id(cursor);
  next.Limit = pageSize;
  return next;
}

Status ListAuditsCmd::ParseFlags() {
  auto flags = NewCommandFlags("audit");
  flags->BoolVar(&tableOutput_, "table", false,
                 "Output a formatted table, one entry per line, newest entry first (default).");
  flags->BoolVar(&jsonOutput_, "jsonlog", false,
                 "Output using the JSON format, one entry per line, oldest entry first.");
  flags->BoolVar(&csvOutput_, "csvlog", false,
                 "Output using the logged CSV format with no header (uses RFC-3339 timestamps), oldest entry first.");
  flags->BoolVar(&csvLegacy_, "csv", false,
                 "Deprecated: Output using the CSV format with header (uses 'YYYY-MM-DD HH:MI:SS -ZZZZ MST' "
                 "timestamps, event before user), newest entry first as in the default output.");
  flags->StringVar(&tsFrom_, "since", "",
                   "Output the entries on or after this timestamp. The timestamp is in the RFC-3339 format (i.e. "
                   "2006-01-02T15:04:05), it can be partial.");
  flags->StringVar(&tsTo_, "until", "",
                   "Output the entries up to and before this timestamp. The timestamp is in the RFC-3339 format (i.e. "
                   "2006-01-02T15:04:05), it can be partial.");
  return flags->Parse(cmd_.args);
}

Result<store::GetAuditLogsParams> ListAuditsCmd::getParams() {
  store::GetAuditLogsParams p;
  p.Limit = auditPageSize_;
  p.AscOrder = jsonOutput_ || csvOutput_;
  int64_t sinceId = 0;
  int64_t untilId = 0;
  if (!tsFrom_.empty()) {
    HY_TRY_ASSIGN(store::TimePoint since, parseAuditTime(tsFrom_));
    HY_TRY_ASSIGN(sinceId, store::GetIdMatchingTimestamp(*cmd_.cstore, since, store::TimestampMatcherMin));
    if (sinceId == 0) return Unexpected(errors::New("no entries found matching the 'since' timestamp"));
  }
  if (!tsTo_.empty()) {
    HY_TRY_ASSIGN(store::TimePoint until, parseAuditTime(tsTo_));
    HY_TRY_ASSIGN(untilId, store::GetIdMatchingTimestamp(*cmd_.cstore, until, store::TimestampMatcherMax));
    if (untilId == 0) return Unexpected(errors::New("no entries found matching the 'until' timestamp"));
  }
  if (sinceId != 0 && untilId != 0 && (p.AscOrder ? sinceId > untilId : sinceId > untilId + 1)) {
    return Unexpected(errors::New("'until' timestamp cannot be before 'since' timestamp"));
  }
  // The window is [sinceId, untilId]; the cursors stand one outside it. A
  // window bounded only on its far side starts from the very end of the
  // identifiers, so that it pages like any other.
  const int64_t nearEnd = p.AscOrder ? sinceId - 1 : untilId + 1;
  const int64_t farEnd = p.AscOrder ? untilId + 1 : sinceId - 1;
  const bool hasNear = p.AscOrder ? sinceId != 0 : untilId != 0;
  const bool hasFar = p.AscOrder ? untilId != 0 : sinceId != 0;
  if (hasFar) {
    p.Previous = id(farEnd);
    p.Next = id(hasNear ? nearEnd : (p.AscOrder ? 0 : std::numeric_limits<int64_t>::max()));
  } else if (hasNear) {
    p.Next = id(nearEnd);
  }
  return p;
}

Result<ListAuditsCmd::auditWriter> ListAuditsCmd::createAuditWriter() {
  std::shared_ptr<io::Writer> out = cmd_.out;
  if (jsonOutput_) {
    return auditWriter{[out](const store::ActionEntry& e) -> Status {
                         HY_TRY_ASSIGN(std::string json, e.MarshalJSON());
                         json.push_back('\n');
                         if (auto r = out->Write(json); !r) return Unexpected(*r.err);
                         return Ok();
                       },
                       [] { return Ok(); }};
  }
  if (csvOutput_ || csvLegacy_) {
    auto buffered = std::make_shared<BufferedWriter>(out, 4096);
    auto csv = std::make_shared<util::CSVWriter>(buffered);
    const bool legacy = csvLegacy_;
    if (legacy) {
      // The records carry the user's GUID after the user id; so does the header.
      HY_TRY(csv->Write({"ID", "Time", "Action", "EventDescription", "UserId", "UserGuid", "UserDescription"}));
    }
    return auditWriter{[csv, legacy](const store::ActionEntry& e) {
                         return e.WriteCSV(*csv, legacy ? kLegacyCSVTime : kRFC3339, legacy);
                       },
                       [buffered] { return buffered->Flush(); }};
  }
  util::stdlog::Println("Listing audit logs");
  auto table = std::make_shared<util::TabWriter>(out);
  table->Write("ID\tTime\tAction\tEventDescription\tUserId\tUserDescription\n");
  table->Write("--\t--------\t-----\t----\t-----\t----\n");
  return auditWriter{[table](const store::ActionEntry& e) -> Status {
                       table->Write(Sprintf("%d\t%s\t%s\t%s\t%d\t%s\n", e.Id,
                                            util::FormatTime(e.Time, kTableTime, true), e.Action, e.EventDescription,
                                            e.UserId, e.UserDescription));
                       return Ok();
                     },
                     [table] { return table->Flush(); }};
}

Status ListAuditsCmd::Run() {
  const int formats = int{tableOutput_} + int{jsonOutput_} + int{csvOutput_} + int{csvLegacy_};
  if (formats > 1) {
    return Unexpected(errors::New("use only one of the format options -table, -jsonlog, -csvlog or -csv"));
  }
  if (formats == 0) tableOutput_ = true;
  HY_TRY_ASSIGN(store::GetAuditLogsParams first, getParams());
  HY_TRY_ASSIGN(auditWriter writer, createAuditWriter());
  return printPages(first, writer);
}

Status ListAuditsCmd::printPages(const store::GetAuditLogsParams& first, const auditWriter& writer) {
  store::GetAuditLogsParams request = first;
  while (request.Limit != 0) {
    HY_TRY_ASSIGN(store::GetAuditLogsResult page, store::GetAuditLogsAndPaging(*cmd_.cstore, request));
    for (const store::ActionEntry& e : page.Logs) HY_TRY(writer.write(e));
    HY_TRY(writer.flush());
    request = getNewParams(first, page.Cursors, auditPageSize_);
  }
  return Ok();
}

}  // namespace halyard::accountctl
