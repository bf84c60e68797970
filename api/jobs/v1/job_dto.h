// The version 1 JSON forms of job rows, kill orders and the job summary.
// The content record embeds JobDTO for its last failed job.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/app_record.h"
#include "store/job_metrics.h"
#include "store/job_record.h"
#include "store/job_summary.h"
#include "store/storetypes/ids.h"
#include "util/record_fields.h"

namespace halyard::api::jobs::v1 {

// The DTOs' JSON is written from their field lists, in that order. Tag
// options: ",string" writes a number as a JSON string, ",zerotime" writes
// an unset time as the zero time of year 1 rather than null.

// One job; Json writes its 25 members in their fixed order.
struct JobDTO {
  int64_t Id = 0;
  store::NullInt64 PPid;
  int64_t Pid = 0;
  std::string Key;
  store::NullString RemoteId;
  int64_t AppId = 0;
  int64_t ContentId = 0;
  std::string ContentGuid;
  int64_t VariantId = 0;
  std::string VariantKey;
  int64_t BundleId = 0;
  // Unset shows the zero time point of year 1.
  store::NullTime StartTime;
  store::NullTime EndTime;
  store::NullTime LastHeartbeatTime;
  store::NullTime QueuedTime;
  store::NullString QueueName;
  std::string Tag;
  store::NullInt64 ExitCode;
  store::NullString Error;
  int64_t Status = 0;
  store::NullString HostName;
  store::NullString Cluster;
  store::NullString Image;
  store::NullString RunAs;
  store::NullString SkipReason;

  static constexpr auto Fields() {
    using D = JobDTO;
    return std::tuple{util::Field("Id", &D::Id, "id,string"),
                      util::Field("PPid", &D::PPid, "ppid,string"),
                      util::Field("Pid", &D::Pid, "pid,string"),
                      util::Field("Key", &D::Key, "key"),
                      util::Field("RemoteId", &D::RemoteId, "remote_id"),
                      util::Field("AppId", &D::AppId, "app_id,string"),
                      util::Field("ContentId", &D::ContentId, "content_id,string"),
                      util::Field("ContentGuid", &D::ContentGuid, "content_guid"),
                      util::Field("VariantId", &D::VariantId, "variant_id,string"),
                      util::Field("VariantKey", &D::VariantKey, "variant_key"),
                      util::Field("BundleId", &D::BundleId, "bundle_id,string"),
                      util::Field("StartTime", &D::StartTime, "start_time,zerotime"),
                      util::Field("EndTime", &D::EndTime, "end_time"),
                      util::Field("LastHeartbeatTime", &D::LastHeartbeatTime, "last_heartbeat_time"),
                      util::Field("QueuedTime", &D::QueuedTime, "queued_time"),
                      util::Field("QueueName", &D::QueueName, "queue_name"),
                      util::Field("Tag", &D::Tag, "tag"),
                      util::Field("ExitCode", &D::ExitCode, "exit_code"),
                      util::Field("Error", &D::Error, "error"),
                      util::Field("Status", &D::Status, "status"),
                      util::Field("HostName", &D::HostName, "hostname"),
                      util::Field("Cluster", &D::Cluster, "cluster"),
                      util::Field("Image", &D::Image, "image"),
                      util::Field("RunAs", &D::RunAs, "run_as"),
                      util::Field("SkipReason", &D::SkipReason, "skip_reason")};
  }
  std::string Json() const;
};

JobDTO NewJobDTO(const store::JobRecord& job, const store::AppRecord& app, const std::string& variantKey);
// In the order of jobs; a variant missing from the map gets the empty key.
std::vector<JobDTO> NewJobListDTO(const std::vector<store::JobRecord>& jobs, const store::AppRecord& app,
                                  const std::map<int64_t, std::string>& variantKeys);
// The JSON array of the list ("[]" when empty).
std::string JobListJson(const std::vector<JobDTO>& jobs);

struct KillOrderDTO {
  std::string Guid;
  int64_t AppId = 0;
  std::string AppGuid;
  int64_t ContentId = 0;
  std::string ContentGuid;
  int64_t JobId = 0;
  std::string JobKey;
  std::string Result;

  static constexpr auto Fields() {
    using D = KillOrderDTO;
    return std::tuple{util::Field("Guid", &D::Guid, "guid"),
                      util::Field("AppId", &D::AppId, "app_id"),
                      util::Field("AppGuid", &D::AppGuid, "app_guid"),
                      util::Field("ContentId", &D::ContentId, "content_id,string"),
                      util::Field("ContentGuid", &D::ContentGuid, "content_guid"),
                      util::Field("JobId", &D::JobId, "job_id"),
                      util::Field("JobKey", &D::JobKey, "job_key"),
                      util::Field("Result", &D::Result, "result")};
  }
  std::string Json() const;
};

KillOrderDTO NewKillOrderDTO(const store::JobKillOrderRecord& killOrder, const store::AppRecord& app,
                             const std::string& jobKey, const std::string& result);

// The store's summary as JSON: totals, then buckets oldest first, each
// bucket's failed count before its succeeded count.
std::string NewJobSummaryResponseDTO(const store::JobSummaryResult& result);

}  // namespace halyard::api::jobs::v1
