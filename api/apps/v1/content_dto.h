// The content record every v1 endpoint that returns content items writes:
// its members in their fixed order, ids as JSON texts, and is_container only
// while containerisation is on. The expansion members are left out until an
// expansion fills them; each expansion reads the store a fixed number of
// times for a whole list and joins the answers in memory. A record borrows
// its item: the item must outlive it, as the text is written from the item
// when the record is turned into JSON.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/jobs/v1/job_dto.h"
#include "auth/authroles/app_role.h"
#include "auth/authroles/auth_role.h"
#include "locations/server_address.h"
#include "schedule/schedutil/rrule.h"
#include "store/app_record.h"
#include "store/apps.h"
#include "store/guid.h"
#include "store/job_record.h"
#include "store/schedule_record.h"
#include "store/tags.h"
#include "util/errors.h"

namespace halyard::store {
class StatementRunner;
}

namespace halyard::api::apps::v1 {

struct scheduleLastRunOutputDTO {
  std::string JobKey;
  std::string Status;
  store::NullTime ScheduledTime;
  store::NullTime QueuedTime;
  store::NullTime StartTime;  // unset is written as the zero time
  store::NullTime EndTime;
  store::NullInt64 RunDurationMs;
  store::NullInt64 ExitCode;
};

struct scheduleOutputDTO {
  std::string Type;
  schedule::schedutil::RRuleSet Schedule;
  store::NullTime NextRun;
  bool Email = false;
  std::string Timezone;
  store::NullTime StartTime;
  store::NullTime EndTime;
  std::optional<scheduleLastRunOutputDTO> LastRun;
};

struct scheduleVariantOutputDTO {
  std::string Key;
  std::string Name;
  bool IsDefault = false;
};

// The schedule members at the same level, then the variant.
struct contentScheduleOutputDTO : scheduleOutputDTO {
  std::optional<scheduleVariantOutputDTO> Variant;
};

// The item's two links around its GUID, made once for a list.
struct ContentLinks;

struct ContentOutputDTO {
  int64_t Id = 0;
  store::GUID Guid;
  // "guid" to "dashboard_url" are written from the item; borrowed.
  const store::AppRecord* App = nullptr;
  store::GUID OwnerGuid;
  auth::authroles::AppRole Role = auth::authroles::AppRole::None;
  // A viewer's record: the runtime members read null.
  bool RuntimeHidden = false;
  // Containerisation was on when the record was made: "is_container" is written.
  bool Containers = false;
  std::shared_ptr<const ContentLinks> Links;
  std::string VanityURL;  // omitted when empty
  std::optional<bool> Bookmarked;
  std::optional<std::vector<contentScheduleOutputDTO>> Schedules;
  std::optional<std::vector<store::TagRecord>> Tags;
  // The owner expansion: the owner columns of the item's listing row; borrowed.
  const store::AuthAppRecord* Owner = nullptr;
  std::optional<jobs::v1::JobDTO> LastFailedJob;

  std::string Json() const;
};

// The JSON array of the records ("[]" when empty), written into one text.
std::string ContentListJson(const std::vector<ContentOutputDTO>& dtos);
// The same array appended to out, so that an answer wrapping the list is
// written in one text without copying the list into it.
void AppendContentListJson(std::string& out, const std::vector<ContentOutputDTO>& dtos);
// Tags in the form of the "tags" expansion, one or a list ("[]" when empty).
std::string TagJson(const store::TagRecord& tag);
std::string TagListJson(const std::vector<store::TagRecord>& tags);

// The record of app for a caller with appRole; every expansion member unset.
// app must outlive the record: the overloads taking temporaries, which would
// leave it dangling, are deleted here and below.
ContentOutputDTO NewContentOutputDTO(const store::AppRecord& app, const store::GUID& ownerGUID,
                                     auth::authroles::AppRole appRole,
                                     const locations::ServerAddress& serverAddress);
ContentOutputDTO NewContentOutputDTO(const store::AppRecord&& app, const store::GUID& ownerGUID,
                                     auth::authroles::AppRole appRole,
                                     const locations::ServerAddress& serverAddress) = delete;

// One record per item in order, each borrowing its item; runtime members
// read null for viewers. A role text on an item other than the four (or
// empty, meaning none) fails the whole list with "Unrecognized app role.".
[[nodiscard]] Result<std::vector<ContentOutputDTO>> NewContentListOutputDTO(
    const std::vector<store::AuthAppRecord>& apps, const auth::authroles::AuthRole& role,
    const locations::ServerAddress& serverAddress);
Result<std::vector<ContentOutputDTO>> NewContentListOutputDTO(const std::vector<store::AuthAppRecord>&& apps,
                                                              const auth::authroles::AuthRole& role,
                                                              const locations::ServerAddress& serverAddress) = delete;

// Clears the runtime members, for callers whose role is viewer.
void ClearRuntimeFields(store::AppRecord& app);

// Whether the "owner" expansion is left out for a caller of this role: a
// viewer while viewers may only see themselves.
bool OwnerExpansionHidden(const auth::authroles::AuthRole& role);

// The expansions. Each works on records built from the same items, in
// place; a store failure is returned before any record is changed.
[[nodiscard]] Status fillTags(store::StatementRunner& db, std::vector<ContentOutputDTO>& dtos);
// The records borrow the owner columns of apps.
void fillOwner(const std::vector<store::AuthAppRecord>& apps, std::vector<ContentOutputDTO>& dtos);
void fillOwner(const std::vector<store::AuthAppRecord>&& apps, std::vector<ContentOutputDTO>& dtos) = delete;
[[nodiscard]] Status fillVanityURLs(store::StatementRunner& db, const locations::ServerAddress& serverAddress,
                                    std::vector<ContentOutputDTO>& dtos);
[[nodiscard]] Status fillBookmarkedFromStore(store::StatementRunner& db, int64_t userId,
                                             std::vector<ContentOutputDTO>& dtos);
// Schedules of variants the user may see: public ones, and private ones the
// user owns; never ad-hoc ones.
[[nodiscard]] Status fillSchedules(store::StatementRunner& db, int64_t userId, std::vector<ContentOutputDTO>& dtos);
// apps are in the order of dtos; the later of two jobs of one item wins.
[[nodiscard]] Status fillFailingJobs(store::StatementRunner& db, const std::vector<store::JobRecord>& failingJobs,
                                     const std::vector<store::AuthAppRecord>& apps,
                                     std::vector<ContentOutputDTO>& dtos);

// The next run reads null once the schedule's end time has passed.
[[nodiscard]] Result<scheduleOutputDTO> newScheduleOutputDTO(const store::ScheduleRecord& schedule);
scheduleLastRunOutputDTO newLastRunOutputDTO(const store::JobRecord& job);
// The schedule record alone, "last_run" only when set.
std::string ScheduleOutputJson(const scheduleOutputDTO& schedule);

}  // namespace halyard::api::apps::v1
