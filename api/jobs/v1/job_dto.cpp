/*
 * Copies store records into flat DTOs and writes them as JSON text. For a DTO, fieldsJson walks
 * the field list, splits each tag into a name and options, lets the field's type select an encode
 * overload, and appends the result to an object. The job summary has no DTO and is built with
 * object directly.
 */
#include "api/jobs/v1/job_dto.h"

#include "util/json.h"
#include "util/timefmt.h"

namespace halyard::api::jobs::v1 {
namespace {

// The result already carries its quotes, so it can be given to object::add as it is.
std::string time(util::TimePoint t) { return util::JSONQuote(util::FormatTime(t, util::kRFC3339, true)); }

// A field's JSON name and the options of its tag.
struct member {
  std::string_view name;
  bool quoted = false;
  bool zeroTime = false;
};

// Splits a tag at its commas: "start_time,zerotime" gives the name start_time with zeroTime set,
// and "key" gives only a name. Options other than the two tested are ignored. The name is a view
// into the tag, so the tag's text must outlive the result.
member memberOf(std::string_view tag) {
  const size_t comma = tag.find(',');
  member m{tag.substr(0, comma)};
  std::string_view rest = comma == std::string_view::npos ? std::string_view() : tag.substr(comma + 1);
  while (!rest.empty()) {
    const size_t next = rest.find(',');
    const std::string_view option = rest.substr(0, next);
    m.quoted = m.quoted || option == "string";
    m.zeroTime = m.zeroTime || option == "zerotime";
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }
  return m;
}

// With the string option 7 is written as "7", otherwise as a bare 7.
std::string encode(int64_t v, const member& m) {
  return m.quoted ? "\"" + std::to_string(v) + "\"" : std::to_string(v);
}
std::string encode(const std::string& s, const member&) { return util::JSONQuote(s); }
// An unset value is a bare null even under the string option, so an unset ppid is null and not
// "null".
std::string encode(const store::NullInt64& v, const member& m) { return v.Valid ? encode(v.Int64, m) : "null"; }
std::string encode(const store::NullString& s, const member&) { return s.Valid ? util::JSONQuote(s.String) : "null"; }
std::string encode(const store::NullTime& t, const member& m) {
  if (t.Valid) return time(t.Time);
  // The zero time point of year 1, not the Unix epoch.
  return m.zeroTime ? "\"0001-01-01T00:00:00Z\"" : "null";
}

// Members are appended in the order they are given.
class object {
 public:
  // The key is written without escaping and json must already be a complete JSON value, which is
  // what lets a nested object or array be passed in.
  object& add(std::string_view key, const std::string& json) {
    // A length of 1 means only the opening brace is there, so the first member gets no leading
    // comma.
    out_ += out_.size() == 1 ? "\"" : ",\"";
    out_.append(key);
    out_ += "\":" + json;
    return *this;
  }
  std::string done() { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

// Works for any type with a field list whose field types have an encode overload; a new field type
// needs a new overload to compile.
template <class D>
std::string fieldsJson(const D& dto) {
  object o;
  util::ForEachField<D>([&](const auto& spec) {
    const member m = memberOf(spec.json);
    o.add(m.name, encode(spec.Get(dto), m));
    return true;
  });
  return o.done();
}

}  // namespace

std::string JobDTO::Json() const { return fieldsJson(*this); }

// The ids come from the job but the GUID from app, so app must be the job's own app for the two to
// agree. variantKey is taken as given.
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
  // Written as the number behind the enum, so renumbering the enum would change what clients
  // receive.
  d.Status = static_cast<int64_t>(job.Status);
  d.HostName = job.HostName;
  d.Cluster = job.Cluster;
  d.Image = job.Image;
  d.RunAs = job.RunAs;
  d.SkipReason = job.SkipReason;
  return d;
}

// One app serves the whole list, so all the jobs must belong to it.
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

std::string KillOrderDTO::Json() const { return fieldsJson(*this); }

// app.Id fills both AppId and ContentId, which differ only in their tags: an id of 7 is written as
// "app_id":7 and "content_id":"7".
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
  // A result without buckets leaves the loop unentered and yields an empty array, not null.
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
