/*
 * Answers a request for the schedule history of one variant of a content item. The endpoint's
 * checks run in layers: the user, then the item and the caller's role on it, then the variant;
 * each leaves in members what the next one needs. Handle then has answer() read the history, the
 * total, the current schedule and the users from the store and join them into JSON text. The small
 * functions above the class each render one piece of that text, and a conversion error in one of
 * them fails the whole answer.
 */
#include "api/schedule_history/v1/history.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "caches/content.h"
#include "schedule/schedutil/rrule.h"
#include "store/schedules.h"
#include "store/users.h"
#include "store/variants.h"
#include "util/json.h"
#include "util/timefmt.h"
#include "zqlog/logger.h"

namespace halyard::api::schedule_history::v1 {
namespace {

using store::ScheduleHistoryRecord;
using store::ScheduleRecord;

// Returns the text with its quotes, so callers insert it as it is. Flooring drops the fraction:
// 12:00:00.9 becomes 12:00:00.
std::string timeText(const store::TimePoint& t) {
  return util::JSONQuote(util::FormatTime(std::chrono::floor<std::chrono::seconds>(t), util::kRFC3339, true));
}

// The recurrence set of a schedule as JSON.
Result<std::string> rruleJSON(const std::shared_ptr<zqlog::Logger>& lgr, const ScheduleRecord& s) {
  HY_TRY_ASSIGN(schedule::schedutil::RRuleSet set, schedule::schedutil::ToRFC5545(lgr, &s));
  return set.MarshalJSON();
}

// {"schedule", "next_run"} of the variant's schedule.
Result<std::string> scheduleDTO(const std::shared_ptr<zqlog::Logger>& lgr, const ScheduleRecord& s) {
  HY_TRY_ASSIGN(std::string set, rruleJSON(lgr, s));
  // A schedule without a next run gets a bare JSON null here, not a quoted string.
  return "{\"schedule\":" + set + ",\"next_run\":" + (s.NextRun.Valid ? timeText(s.NextRun.Time) : "null") + "}";
}

// {"schedule"} of the settings a change left; null when it left none.
Result<std::string> historyScheduleDTO(const std::shared_ptr<zqlog::Logger>& lgr, const ScheduleHistoryRecord& h) {
  // The schedule type marks whether the change left settings; a deletion, for one, leaves none.
  if (!h.ScheduleType.Valid) return std::string("null");
  // The record's settings are copied into a ScheduleRecord so that past and current schedules go
  // through the same conversion. Fields not copied here keep their defaults.
  ScheduleRecord s;
  s.Id = h.ScheduleId;
  s.Type = h.ScheduleType.String;
  s.Schedule = h.ScheduleParams.String;
  s.Timezone = h.TimeZone.String;
  s.StartTime = h.StartTime;
  s.EndTime = h.EndTime;
  HY_TRY_ASSIGN(std::string set, rruleJSON(lgr, s));
  return "{\"schedule\":" + set + "}";
}

// The pointer is null when the user of a change is no longer found.
std::string userDTO(const store::UserRecord* u) {
  if (!u) return "null";
  return "{\"guid\":" + util::JSONQuote(u->Guid.String()) + ",\"username\":" + util::JSONQuote(u->Username) +
         ",\"first_name\":" + util::JSONQuote(u->FirstName) + ",\"last_name\":" + util::JSONQuote(u->LastName) +
         ",\"email\":" + util::JSONQuote(u->Email) + "}";
}

Result<std::string> historyEntry(const std::shared_ptr<zqlog::Logger>& lgr, const ScheduleHistoryRecord& h,
                                 const store::UserRecord* user) {
  HY_TRY_ASSIGN(std::string schedule, historyScheduleDTO(lgr, h));
  return "{\"change_type\":" + util::JSONQuote(h.ChangeType) + ",\"change_time\":" + timeText(h.ChangeTime) +
         ",\"user\":" + userDTO(user) + ",\"new_schedule\":" + schedule + "}";
}

// The order of the checks matters: CheckPath reads the user_ that CheckUser fills, CheckInputLoads
// compares against the app_ that CheckPath loads, and Handle needs variant_.
class listEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  listEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc)
      : store_(std::move(store)), pc_(std::move(pc)), lgr_(zqlog::DefaultLogger()) {}

  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }

  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    HY_TRY_ASSIGN(app_, caches::GetAppByGuid(*store_, guid_.GUID));
    // The role returned is not used further; what counts is whether the check succeeds.
    auto role = pc_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role,
                                         auth::AuthPrivilege::ViewAppSettings, auth::authroles::AppRole::Editor, 19);
    if (!role) return Unexpected(role.error());
    return Ok();
  }

  Status CheckInputLoads(const Context& ctx) override {
    std::string key;
    // A query that cannot be read counts as one without a variant. Of a repeated key the first
    // value is taken: "?variant=a&variant=b" asks for a.
    if (auto query = apicontext::QueryValues(ctx); query) {
      auto it = query->find("variant");
      if (it != query->end() && !it->second.empty()) key = it->second.front();
    }
    if (key.empty()) {
      HY_TRY_ASSIGN(variant_, store::GetAppDefaultVariant(*store_, app_.Id));
      return Ok();
    }
    HY_TRY_ASSIGN(std::optional<store::Variant> found,
                  store::GetAppVariantByKey(*store_, store::storetypes::VariantKey(key)));
    // A key that exists under another item gets the same error as an unknown one, so the reply
    // does not tell the two apart. Without the AppId test a caller could read the history of an
    // item whose permissions were not checked.
    if (!found || found->AppId != app_.Id) return Unexpected(NewApiUserError(4));
    variant_ = std::move(*found);
    return Ok();
  }

  ApiResult Handle() override {
    auto body = answer();
    if (!body) return ErrorResult(body.error());
    return JSONTextResult(std::move(*body));
  }

 private:
  Result<std::string> answer() const {
    // The list is capped and the count is not, so they are separate queries: with 150 records,
    // history holds 100 entries and total_count is 150.
    HY_TRY_ASSIGN(std::vector<ScheduleHistoryRecord> history,
                  store::ListScheduleHistoryByVariantKey(*store_, variant_.Key));
    HY_TRY_ASSIGN(int64_t total, store::CountScheduleHistoryByVariantKey(*store_, variant_.Key));
    HY_TRY_ASSIGN(std::vector<ScheduleRecord> schedules, store::ListVariantSchedules(*store_, variant_.Id));
    std::string current = "null";
    // The first schedule listed stands for the current one; a variant without any shows null.
    if (!schedules.empty()) {
      HY_TRY_ASSIGN(current, scheduleDTO(lgr_, schedules.front()));
    }
    // Collects each user once, so one lookup serves all records: changes by A, B, A ask for A and
    // B. The set just detects repeats, while the vector keeps the order of first appearance.
    std::vector<store::GUID> guids;
    std::set<store::GUID> seen;
    for (const ScheduleHistoryRecord& h : history) {
      if (seen.insert(h.UserGuid).second) guids.push_back(h.UserGuid);
    }
    HY_TRY_ASSIGN(auto users, store::GetUsersByGuids(*store_, guids));
    std::string entries;
    for (const ScheduleHistoryRecord& h : history) {
      // The pointer passed on points into users, which outlives the loop and is not changed in it.
      auto it = users.find(h.UserGuid);
      HY_TRY_ASSIGN(std::string entry, historyEntry(lgr_, h, it == users.end() ? nullptr : &it->second));
      // The comma goes before every entry but the first, so an empty history gives "[]" and no
      // trailing comma appears.
      entries += (entries.empty() ? "" : ",") + entry;
    }
    return "{\"results\":[{\"variant_key\":" + util::JSONQuote(variant_.Key.String()) +
           ",\"current_schedule\":" + current + ",\"history\":[" + entries +
           "],\"total_count\":" + std::to_string(total) + "}]}";
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> pc_;
  std::shared_ptr<zqlog::Logger> lgr_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  store::AppRecord app_;
  store::Variant variant_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store,
                                                       std::shared_ptr<permissions::PermissionChecker> pc) {
  return router::invoker::LayeredFactoryOf<listEndpoint>(std::move(store), std::move(pc));
}

}  // namespace halyard::api::schedule_history::v1
