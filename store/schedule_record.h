// ScheduleRecord: one row of schedule, the planned renders of a report
// variant, with the forms it is listed in and its history rows. Times are
// UTC instants here; the client form is made by the schedule transforms.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "store/audit_object.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/storetypes/ids.h"
#include "store/storetypes/sql_value.h"
#include "util/record_fields.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::store {

using storetypes::ScheduleRecordId;
using storetypes::VariantId;
using storetypes::VariantKey;

struct ScheduleRecord : AuditObject {
  ScheduleRecordId Id;
  int64_t AppId = 0;
  storetypes::VariantId VariantId;
  bool Activate = false;
  bool Email = false;
  // The kind text and its properties JSON.
  std::string Type;
  std::string Schedule;
  // A time-zone database name; "" is UTC.
  std::string Timezone;
  NullTime StartTime;
  NullTime NextRun;
  NullTime EndTime;
  // Not stored: the next_run GetRunnableSchedule read, the planned time of
  // the run being started.
  NullTime ScheduledRunTime;

  // "{id app variant activate email type schedule zone start next end}".
  std::string String() const;
  AuditActionObject AsAuditObject() const override;
  zqlog::Fields AuditLogFields() const override;

  static constexpr auto Fields() {
    using R = ScheduleRecord;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"),
                      util::Column("AppId", &R::AppId, "app_id", "app_id"),
                      util::Column("VariantId", &R::VariantId, "variant_id", "variant_id"),
                      util::Column("Activate", &R::Activate, "activate", "activate"),
                      util::Column("Email", &R::Email, "email", "email"),
                      util::Column("Type", &R::Type, "type", "type"),
                      util::Column("Schedule", &R::Schedule, "schedule", "schedule"),
                      util::Column("Timezone", &R::Timezone, "time_zone", "timezone"),
                      util::Column("StartTime", &R::StartTime, "start_time", "start_time"),
                      util::Column("NextRun", &R::NextRun, "next_run", "next_run"),
                      util::Column("EndTime", &R::EndTime, "end_time", "end_time"),
                      util::Column("ScheduledRunTime", &R::ScheduledRunTime, "-", "-")};
  }
};

// The content owner's details of a listed schedule.
struct ScheduleOwner {
  GUID OwnerGuid;
  std::string OwnerUsername;
  std::string OwnerFirstName;
  std::string OwnerLastName;
  std::string OwnerEmail;
  static constexpr auto Fields() {
    using R = ScheduleOwner;
    return std::tuple{util::Column("OwnerGuid", &R::OwnerGuid, "owner_guid", "owner_guid"),
                      util::Column("OwnerUsername", &R::OwnerUsername, "owner_username", "owner_username"),
                      util::Column("OwnerFirstName", &R::OwnerFirstName, "owner_first_name", "owner_first_name"),
                      util::Column("OwnerLastName", &R::OwnerLastName, "owner_last_name", "owner_last_name"),
                      util::Column("OwnerEmail", &R::OwnerEmail, "owner_email", "owner_email")};
  }
};

// The content item's details of a listed schedule.
struct ScheduleContent {
  GUID AppGuid;
  bool AppHasParameters = false;
  std::string AppContentCategory;
  // The title, or the name when the title is null or empty.
  NullString AppTitle;
  worker::apptypes::AppMode AppType;
  bool VariantIsDefault = false;
  std::string VariantName;
  static constexpr auto Fields() {
    using R = ScheduleContent;
    return std::tuple{
        util::Column("AppGuid", &R::AppGuid, "app_guid", "app_guid"),
        util::Column("AppHasParameters", &R::AppHasParameters, "app_has_parameters", "app_has_parameters"),
        util::Column("AppContentCategory", &R::AppContentCategory, "app_content_category", "app_content_category"),
        util::Column("AppTitle", &R::AppTitle, "app_title", "app_title"),
        util::Column("AppType", &R::AppType, "app_type", "app_type"),
        util::Column("VariantIsDefault", &R::VariantIsDefault, "variant_is_default", "variant_is_default"),
        util::Column("VariantName", &R::VariantName, "variant_name", "variant_name")};
  }
};

// A schedule with its content item's and owner's details (ListSchedules).
struct DetailedScheduleRecord {
  ScheduleRecord Schedule;
  ScheduleOwner Owner;
  ScheduleContent Content;
  static constexpr auto Fields() {
    using R = DetailedScheduleRecord;
    return std::tuple{util::Embedded("ScheduleRecord", &R::Schedule), util::Embedded("Owner", &R::Owner),
                      util::Embedded("Content", &R::Content)};
  }
};

// "created", "updated" or "deleted".
using ScheduleChangeType = std::string;

// One row of schedule_history: the settings of a schedule after a change
// (for a deletion, of the schedule deleted). Guid is set by the database.
struct ScheduleHistoryRecord {
  GUID Guid;
  ScheduleRecordId ScheduleId;
  GUID AppGuid;
  storetypes::VariantKey VariantKey;
  GUID UserGuid;
  ScheduleChangeType ChangeType;
  TimePoint ChangeTime{};
  NullString ScheduleType;
  NullString ScheduleParams;
  NullTime StartTime;
  NullTime EndTime;
  NullString TimeZone;
  NullBool Activate;
  NullBool Email;
  static constexpr auto Fields() {
    using R = ScheduleHistoryRecord;
    return std::tuple{util::Column("Guid", &R::Guid, "guid", "guid"),
                      util::Column("ScheduleId", &R::ScheduleId, "schedule_id", "schedule_id"),
                      util::Column("AppGuid", &R::AppGuid, "app_guid", "app_guid"),
                      util::Column("VariantKey", &R::VariantKey, "variant_key", "variant_key"),
                      util::Column("UserGuid", &R::UserGuid, "user_guid", "user_guid"),
                      util::Column("ChangeType", &R::ChangeType, "change_type", "change_type"),
                      util::Column("ChangeTime", &R::ChangeTime, "change_time", "change_time"),
                      util::Column("ScheduleType", &R::ScheduleType, "schedule_type", "schedule_type"),
                      util::Column("ScheduleParams", &R::ScheduleParams, "schedule_params", "schedule_params"),
                      util::Column("StartTime", &R::StartTime, "start_time", "start_time"),
                      util::Column("EndTime", &R::EndTime, "end_time", "end_time"),
                      util::Column("TimeZone", &R::TimeZone, "time_zone", "time_zone"),
                      util::Column("Activate", &R::Activate, "activate", "activate"),
                      util::Column("Email", &R::Email, "email", "email")};
  }
};

struct ScheduleTypeCount {
  std::string Type;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Type", &ScheduleTypeCount::Type, "type", "type"),
                      util::Column("Count", &ScheduleTypeCount::Count, "count", "count")};
  }
};

struct ScheduleStatusCount {
  std::string Status;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Status", &ScheduleStatusCount::Status, "status", "status"),
                      util::Column("Count", &ScheduleStatusCount::Count, "count", "count")};
  }
};

}  // namespace halyard::store
