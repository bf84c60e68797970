#include "api/jobs/v1/job_dto.h"

#include "util/json.h"
#include "util/timefmt.h"

namespace halyard::api::jobs::v1 {
namespace {

std::string decimal(int64_t v) { return "\"" + std::to_string(v) + "\""; }
std::string text(const std::string& s) { return util::JSONQuote(s); }
std::string time(util::TimePoint t) { return util::JSONQuote(util::FormatTime(t, util::kRFC3339, true)); }
std::string nullTime(const store::NullTime& t) { return t.Valid ? time(t.Time) : "null"; }
std::string nullText(const store::NullString& s) { return s.Valid ? text(s.String) : "null"; }
std::string nullInt(const store::NullInt64& v) { return v.Valid ? std::to_string(v.Int64) : "null"; }
std::string nullDecimal(const store::NullInt64& v) { return v.Valid ? decimal(v.Int64) : "null"; }

// Members are appended in the order they are given.
class object {
 public:
  object& add(std::string_view key, const std::string& json) {
    out_ += out_.size() == 1 ? "\"" : ",\"";
    out_.append(key);
    out_ += "\":" + json;
    return *this;
  }
  std::string done() { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

}  // namespace

std::string JobDTO::Json() const {
  return object()
      .add("id", decimal(Id))
      .add("ppid", nullDecimal(PPid))
      .add("pid", decimal(Pid))
      .add("key", text(Key))
      .add("remote_id", nullText(RemoteId))
      .add("app_id", decimal(AppId))
      .add("content_id", decimal(ContentId))
      .add("content_guid", text(ContentGuid))
      .add("variant_id", decimal(VariantId))
      .add("variant_key", text(VariantKey))
      .add("bundle_id", decimal(BundleId))
      // The zero time point of year 1, not the Unix epoch.
      .add("start_time", StartTime.Valid ? time(StartTime.Time) : text("0001-01-01T00:00:00Z"))
      .add("end_time", nullTime(EndTime))
      .add("last_heartbeat_time", nullTime(LastHeartbeatTime))
      .add("queued_time", nullTime(QueuedTime))
      .add("queue_name", nullText(QueueName))
      .add("tag", text(Tag))
      .add("exit_code", nullInt(ExitCode))
      .add("error", nullText(Error))
      .add("status", std::to_string(Status))
      .add("hostname", nullText(HostName))
      .add("cluster", nullText(Cluster))
      .add("image", nullText(Image))
      .add("run_as", nullText(RunAs))
      .add("skip_reason", nullText(SkipReason))
      .done();
}

JobDTO NewJobDTO(const store::JobRecord& job, const store::AppRecord& app, const std::string& variantKey) {
  JobDTO d;
  d.Id = job.Id;
  d.PPid = job.PPid;
  d.Pid = job.Pid;
  d.Key = job.Key.String();
  d.RemoteId = job.RemoteId;
  d.AppId = job.AppId;
  d.ContentId = job.AppId;
  d.ContentGuid = app.Guid.String();
  d.VariantId = job.VariantId.Int64();
  d.VariantKey = variantKey;
  d.BundleId = job.BundleId.Int64();
  d.StartTime = job.StartTime;
  d.EndTime = job.EndTime;
  d.LastHeartbeatTime = job.LastHeartbeatTime;
  d.QueuedTime = job.QueuedTime;
  d.QueueName = job.QueueName;
  d.Tag = job.Tag.Text;
  d.ExitCode = job.ExitCode;
  d.Error = job.Error;
  d.Status = static_cast<int64_t>(job.Status);
  d.HostName = job.HostName;
  d.Cluster = job.Cluster;
  d.Image = job.Image;
  d.RunAs = job.RunAs;
  d.SkipReason = job.SkipReason;
  return d;
}

std::vector<JobDTO> NewJobListDTO(const std::vector<store::JobRecord>& jobs, const store::AppRecord& app,
                                  const std::map<int64_t, std::string>& variantKeys) {
  std::vector<JobDTO> out;
  out.reserve(jobs.size());
  for (const store::JobRecord& job : jobs) {
    auto it = variantKeys.find(job.VariantId.Int64());
    out.push_back(NewJobDTO(job, app, it == variantKeys.end() ? std::string() : it->second));
  }
  return out;
}

std::string JobListJson(const std::vector<JobDTO>& jobs) {
  std::string out = "[";
  for (const JobDTO& j : jobs) {
    if (out.size() > 1) out += ",";
    out += j.Json();
  }
  return out + "]";
}

std::string KillOrderDTO::Json() const {
  return object()
      .add("guid", text(Guid))
      .add("app_id", std::to_string(AppId))
      .add("app_guid", text(AppGuid))
      .add("content_id", decimal(ContentId))
      .add("content_guid", text(ContentGuid))
      .add("job_id", std::to_string(JobId))
      .add("job_key", text(JobKey))
      .add("result", text(Result))
      .done();
}

KillOrderDTO NewKillOrderDTO(const store::JobKillOrderRecord& killOrder, const store::AppRecord& app,
                             const std::string& jobKey, const std::string& result) {
  KillOrderDTO d;
  d.Guid = killOrder.Guid.String();
  d.AppId = app.Id;
  d.AppGuid = app.Guid.String();
  d.ContentId = app.Id;
  d.ContentGuid = app.Guid.String();
  d.JobId = killOrder.JobId;
  d.JobKey = jobKey;
  d.Result = result;
  return d;
}

std::string NewJobSummaryResponseDTO(const store::JobSummaryResult& result) {
  const store::JobSummaryTotals& t = result.Totals;
  std::string totals = object()
                           .add("waiting", std::to_string(t.Waiting))
                           .add("running", std::to_string(t.Running))
                           .add("succeeded", std::to_string(t.Succeeded))
                           .add("failed", std::to_string(t.Failed))
                           .add("skipped", std::to_string(t.Skipped))
                           .done();
  std::string buckets = "[";
  for (const store::JobSummaryBucket& b : result.Buckets) {
    if (buckets.size() > 1) buckets += ",";
    buckets += object()
                   .add("timestamp", time(b.Timestamp))
                   .add("failed", std::to_string(b.Failed))
                   .add("succeeded", std::to_string(b.Succeeded))
                   .add("skipped", std::to_string(b.Skipped))
                   .done();
  }
  return object().add("totals", totals).add("buckets", buckets + "]").done();
}

}  // namespace halyard::api::jobs::v1
