/*
 * Answers an administrator's request for the schedules that run inside a time window. Setup reads
 * and checks the query, Authorize tests the role Setup found, and Handle asks the store for
 * schedules with the window's end as cut-off, turns the rows into JSON text through listed and
 * joins what is not empty. The parsed window, the raw start text and the detailed flag are kept as
 * fields between these steps. Times go out in UTC, while the description of a schedule uses the
 * offset the client wrote on its start.
 */
#include "api/schedules/listing.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "schedule/schedutil/next_run.h"
#include "schedule/schedutil/schedule.h"
#include "store/schedules.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace halyard::api::schedules {
namespace {

using schedule::schedutil::Time;
using schedule::schedutil::TimePoint;
using namespace std::chrono_literals;

constexpr auto kStartBehind = 300s;

std::string timeText(TimePoint t) { return util::FormatTime(t, util::kRFC3339, true); }
std::string nullTimeJSON(const store::NullTime& t) {
  return t.Valid ? util::JSONQuote(timeText(std::chrono::floor<std::chrono::seconds>(t.Time))) : "null";
}

// The zone a start parameter was written in: UTC, or the whole-hour offset
// it names (the time-zone database has no zones of other offsets).
schedule::schedutil::Zone zoneWritten(const std::optional<std::string>& text) {
  // A time ending in Z gives null by the sign test below: the last six characters of 10:00:00Z are
  // 00:00Z. The length comes first because tail is cut and indexed by it.
  if (!text || text->size() < 6) return nullptr;
  std::string_view tail = std::string_view(*text).substr(text->size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':' || tail.substr(4) != "00") return nullptr;
  const int hours = (tail[1] - '0') * 10 + (tail[2] - '0');
  if (hours == 0 || hours > 14) return nullptr;
  // The database's fixed zones name the offset with the sign turned.
  auto zone = schedule::schedutil::LoadZone(Sprintf("Etc/GMT%c%d", tail[0] == '+' ? '-' : '+', hours));
  // -13:00 gets past the range check, but the database's western zones stop at Etc/GMT+12, so the
  // load fails and null is the answer; +02:00 loads Etc/GMT-2.
  return zone ? *zone : nullptr;
}

class listEndpoint final : public router::invoker::Invoker {
 public:
  explicit listEndpoint(ScheduleServices services) : services_(std::move(services)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    HY_TRY_ASSIGN(start_, apicontext::NullTimeQueryVal(ctx, "start"));
    HY_TRY_ASSIGN(end_, apicontext::NullTimeQueryVal(ctx, "end"));
    auto detailed = apicontext::NullBooleanQueryVal(ctx, "detailed");
    if (!detailed) return Unexpected(NewApiUserError(25));
    detailed_ = detailed->value_or(false);
    // From here on start_ and end_ are both set or both empty, which is why the code below reads
    // *end_ after testing start_ alone.
    if (start_.has_value() != end_.has_value()) return Unexpected(NewApiUserError(140));
    if (!start_ && detailed_) return Unexpected(NewApiUserError(12));
    if (start_) {
      const TimePoint now = std::chrono::system_clock::now();
      if (*start_ > addYears(now, 5) || *start_ < now - kStartBehind) return Unexpected(NewApiUserError(137));
      if (*end_ > *start_ + std::chrono::days(366)) return Unexpected(NewApiUserError(139));
      if (*end_ < *start_) return Unexpected(NewApiUserError(138));
      // The parsed start is a bare instant without its offset, so the text is kept for
      // zoneWritten.
      startText_ = apicontext::StringQueryVal(ctx, "start").value_or("");
    }
    return correlation_.Setup(ctx);
  }

  Status Authorize() override {
    if (user_.Role != auth::authroles::AuthRoleAdministrator) return Unexpected(NewApiUserError(22));
    return Ok();
  }

  ApiResult Handle() override {
    // Neither bound given: the cut-off is the zero time and nothing is due by it.
    auto rows = store::ListSchedules(*services_.store, end_.value_or(TimePoint{}));
    if (!rows) return ErrorResult(rows.error());
    const schedule::schedutil::Zone shownIn = zoneWritten(startText_);
    std::string out = "{\"schedules\":[";
    bool first = true;
    for (const store::DetailedScheduleRecord& row : *rows) {
      auto entry = listed(row, shownIn);
      if (!entry) return ErrorResult(entry.error());
      // An empty text marks a row without runs, not an error. first changes only after an entry is
      // written, so skipped rows leave no stray comma.
      if (entry->empty()) continue;
      out += (first ? "" : ",") + *entry;
      first = false;
    }
    return JSONTextResult(out + "]}");
  }

 private:
  static TimePoint addYears(TimePoint t, int years) {
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{day};
    // 29 February plus five years can name a day that does not exist; sys_days then counts on from
    // the month's first, so 2028-02-29 becomes 2033-03-01. The time of day is added back
    // afterwards.
    return std::chrono::sys_days{(ymd.year() + std::chrono::years(years)) / ymd.month() / ymd.day()} + (t - day);
  }

  // The listing record of row, or "" when it has no run in the window.
  Result<std::string> listed(const store::DetailedScheduleRecord& row, schedule::schedutil::Zone shownIn) const {
    const store::ScheduleRecord& s = row.Schedule;
    HY_TRY_ASSIGN(auto kind, schedule::schedutil::PropertiesToSchedule(correlation_.CorrelationIDLogger, s.Type,
                                                                        s.Schedule));
    std::vector<Time> runs;
    if (s.NextRun.Valid && start_ && end_) {
      // Counting begins at the stored next run, not at the window's start: an hourly schedule due
      // in 30 minutes has 24 runs in a 24 h window, the last at 23 h 30.
      runs = schedule::schedutil::Occurrences(*kind, Time(s.NextRun.Time, nullptr), *start_, *end_, std::nullopt);
    }
    if (runs.empty()) return std::string();
    std::string runsJSON = "null";
    if (detailed_) {
      runsJSON = "[";
      // Kinds that keep no clock time leave the array empty, yet run_count still gives their
      // number.
      if (kind->KeepsClock()) {
        for (size_t i = 0; i < runs.size(); ++i) {
          runsJSON += (i ? "," : "") + util::JSONQuote(timeText(runs[i].Instant()));
        }
      }
      runsJSON += "]";
    }
    const store::ScheduleContent& c = row.Content;
    const store::ScheduleOwner& o = row.Owner;
    // The next run is worded on the clock of shownIn: 10:00 UTC reads as 12:00pm for a start
    // written with +02:00.
    const std::string description = s.NextRun.Valid ? kind->Description(Time(s.NextRun.Time, shownIn)) : "";
    std::string e = "{";
    e += "\"id\":" + std::to_string(s.Id.Int64());
    e += ",\"app_id\":" + std::to_string(s.AppId);
    e += ",\"content_id\":" + std::to_string(s.AppId);
    e += ",\"variant_id\":" + std::to_string(s.VariantId.Int64());
    e += std::string(",\"activate\":") + (s.Activate ? "true" : "false");
    e += std::string(",\"email\":") + (s.Email ? "true" : "false");
    e += ",\"type\":" + util::JSONQuote(s.Type);
    e += ",\"schedule\":" + util::JSONQuote(s.Schedule);
    e += ",\"timezone\":" + util::JSONQuote(s.Timezone);
    // These are the stored instants in UTC. The single-schedule endpoints instead send the
    // schedule zone's clock labelled UTC, so the same next run can read differently there.
    e += ",\"start_time\":" + nullTimeJSON(s.StartTime);
    e += ",\"next_run\":" + nullTimeJSON(s.NextRun);
    e += ",\"end_time\":" + nullTimeJSON(s.EndTime);
    e += ",\"extra\":{\"description\":" + util::JSONQuote(description);
    e += ",\"content\":{\"id\":" + std::to_string(s.AppId) + ",\"guid\":" + util::JSONQuote(c.AppGuid.String());
    e += ",\"title\":" + (c.AppTitle.Valid ? util::JSONQuote(c.AppTitle.String) : std::string("null"));
    e += ",\"type\":" + util::JSONQuote(c.AppType.String());
    e += std::string(",\"has_parameters\":") + (c.AppHasParameters ? "true" : "false");
    e += ",\"content_category\":" + util::JSONQuote(c.AppContentCategory);
    e += ",\"variant_id\":" + std::to_string(s.VariantId.Int64());
    e += ",\"variant_name\":" + util::JSONQuote(c.VariantName);
    e += std::string(",\"default_variant\":") + (c.VariantIsDefault ? "true" : "false") + "}";
    e += ",\"owner\":{\"guid\":" + util::JSONQuote(o.OwnerGuid.String()) +
         ",\"username\":" + util::JSONQuote(o.OwnerUsername) + ",\"first_name\":" + util::JSONQuote(o.OwnerFirstName) +
         ",\"last_name\":" + util::JSONQuote(o.OwnerLastName) + ",\"email\":" + util::JSONQuote(o.OwnerEmail) + "}";
    e += ",\"runs\":" + runsJSON + ",\"run_count\":" + std::to_string(runs.size()) + "}}";
    return e;
  }

  ScheduleServices services_;
  apicontext::DemandsUser user_;
  apicontext::DemandsCorrelationID correlation_;
  std::optional<TimePoint> start_, end_;
  std::optional<std::string> startText_;
  bool detailed_ = false;
};

}  // namespace

router::invoker::InvokerFactory NewListFactory(ScheduleServices services) {
  // The lambda keeps its own services and copies them into a new endpoint on each call, so the
  // factory can be called repeatedly.
  return [services = std::move(services)] { return std::make_unique<listEndpoint>(services); };
}

}  // namespace halyard::api::schedules
