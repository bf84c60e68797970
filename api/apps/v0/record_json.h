// The content and bundle records in their own JSON forms, as the
// unversioned endpoints read them from request bodies and write them in
// their answers: one member per field with a JSON name, in declaration
// order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bundles/bundle_service.h"
#include "store/app_roles.h"
#include "store/apps.h"
#include "store/renderings.h"
#include "store/schedule_record.h"
#include "store/variants.h"
#include "store/app_record.h"
#include "store/git_records.h"
#include "util/errors.h"

namespace halyard::api::apps::v0 {

// The record's JSON; modes and build states as numbers, times in RFC 3339.
std::string AppRecordJSON(const store::AppRecord& app);

// The content record's members, then "app_role", the owner's members,
// "is_scheduled" and "git" (null without a git source).
std::string AuthAppRecordJSON(const store::AuthAppRecord& rec);

// AuthAppRecordJSON's members, then "users", "groups" (with their owners
// and members) and "vanities".
std::string FullAppRecordJSON(const store::FullAppRecord& full);

// The variants as a JSON array of their records.
std::string VariantsJSON(const std::vector<store::Variant>& variants);
// One variant's record: its fields in declaration order, the visibility by
// name, absent renderings as null.
std::string VariantJSON(const store::Variant& variant);
// A rendering's record; "bundle_id" and "job_key" null when absent.
std::string RenderingJSON(const store::Rendering& rendering);
// The schedules as a JSON array of their records, times as they stand.
std::string SchedulesJSON(const std::vector<store::ScheduleRecord>& schedules);
// One schedule's record, times as they stand.
std::string ScheduleJSON(const store::ScheduleRecord& schedule);
// The users' records as the API writes them: the hash never, the clear
// password member always empty, no preferences when none.
std::string UserRecordsJSON(const std::vector<store::UserRecord>& users);

// The bundle's fields (a field without a JSON name under its own name),
// then "size", "active", "previewable", "AppGUID" and "metadata".
std::string ExtendedBundleJSON(const ::halyard::bundles::ExtendedBundle& bundle);

// The git source by its columns: "id", "app_id", "repository_url", "branch",
// "last_known_commit", "last_fetched_time", "content_path", "enabled",
// "last_error".
std::string GitRecordJSON(const store::GitRecord& git);

// Decodes a JSON object into app: members absent or null leave their field
// as it is, unknown members are ignored, and a member of the wrong kind
// fails naming the member.
[[nodiscard]] Status DecodeAppRecord(std::string_view json, store::AppRecord& app);
// The same for a variant; "visibility" takes a number 0-2 or a name in any
// letter case, anything else fails.
[[nodiscard]] Status DecodeVariant(std::string_view json, store::Variant& variant);
// A schedule record's members onto schedule as DecodeAppRecord reads them.
[[nodiscard]] Status DecodeSchedule(std::string_view json, store::ScheduleRecord& schedule);

}  // namespace halyard::api::apps::v0
