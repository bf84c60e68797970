/*
 * Answers two administrator requests: a CSV download of bundle builds within a time range, and a
 * JSON list of the jobs that are not finalized. Setup binds the caller and the request's inputs,
 * the shared Authorize admits administrators alone, and Handle queries and formats. The CSV comes
 * from the instrumentation store, which may be absent; the job list joins jobs, apps and metric
 * samples from the main store by ID. Both build their whole answer in memory before returning it.
 */
#include "api/metrics/metrics.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <tuple>

#include "api/api_error.h"
#include "api/api_result.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "apps/paths.h"
#include "store/apps.h"
#include "store/instrumentation.h"
#include "store/job_metrics.h"
#include "store/jobs.h"
#include "util/csv.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/record_fields.h"
#include "util/text_helpers.h"
#include "util/timefmt.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::api::metrics {
namespace {

using auth::authroles::AuthRoleAdministrator;

// Builds before this instant are not asked for.
constexpr std::chrono::seconds kEarliestStart{315532800};  // 1980-01-01T00:00:00Z

// Fields ties each member to its query parameter through the tags, for ExtractQueryParams to fill.
struct deployMetricsQuery {
  std::string Start;
  std::string End;
  static constexpr auto Fields() {
    using R = deployMetricsQuery;
    return std::tuple{util::Field("Start", &R::Start).Tags(R"(param:"start" required:"true")"),
                      util::Field("End", &R::End).Tags(R"(param:"end" required:"true")")};
  }
};


std::string nanoTime(util::TimePoint t) { return util::FormatTime(t, util::kRFC3339Nano, true); }

// Both parse and the start, raised to 1980, lies strictly before the end.
Result<std::pair<util::TimePoint, util::TimePoint>> timeRange(const std::string& start, const std::string& end) {
  // Views into the arguments, with blanks cut off; a value of spaces alone counts as missing.
  const std::string_view s = util::TrimSpace(start), e = util::TrimSpace(end);
  if (s.empty() || e.empty()) return Unexpected(NewApiUserError(25));
  auto from = util::ParseTime(util::kRFC3339, s);
  auto to = util::ParseTime(util::kRFC3339, e);
  if (!from || !to) return Unexpected(NewApiUserError(25));
  const util::TimePoint earliest{kEarliestStart};
  // Asking for 1970 to 1981 gives 1980 to 1981. Asking for 1970 to 1979 leaves a start after the
  // end and fails below with 25, as does a range of zero length.
  util::TimePoint first = std::max(*from, earliest);
  if (first >= *to) return Unexpected(NewApiUserError(25));
  return std::pair{first, *to};
}

std::string quotedFileName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // A backslash goes before each quote and backslash, so a"b becomes a\"b and cannot end the
    // quoted file name in the header early.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Authorize reads caller_ but does not fill it: a subclass must call caller_.Setup in its own
// Setup, or there is no role to compare.
class adminInvoker : public router::invoker::Invoker {
 public:
  Status Authorize() override {
    if (caller_.Role != AuthRoleAdministrator) return Unexpected(NewApiUserError(22));
    return Ok();
  }

 protected:
  apicontext::DemandsUser caller_;
};

class deployMetricsEndpoint final : public adminInvoker {
 public:
  explicit deployMetricsEndpoint(std::shared_ptr<store::InstrumentationStore> istore) : istore_(std::move(istore)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    HY_TRY(apicontext::ExtractQueryParams(ctx, query_));
    HY_TRY_ASSIGN(apicontext::RawRequestInfo raw, apicontext::RawRequest(ctx));
    std::string accept = raw.Header.Get("Accept");
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 may have.
    std::transform(accept.begin(), accept.end(), accept.begin(), [](unsigned char c) { return std::tolower(c); });
    acceptsCSV_ = accept.empty() || accept.find("text/csv") != std::string::npos;
    return Ok();
  }

  ApiResult Handle() override {
    if (!acceptsCSV_) {
      return ErrorResult(
          NewApiUserErrorWithCustomMessage(25, "Deploy metrics endpoint only supports requests with Accept: text/csv"),
          400);
    }
    ApiResult r;
    // Without an instrumentation store there is nothing to report, so the answer is an empty 204.
    // This comes before the dates are parsed, so an unreadable range gets 204 here as well.
    if (!istore_) {
      r.Response = 204;
      r.AddHeader("Content-Type", "text/plain; charset=utf-8");
      return r;
    }
    auto range = timeRange(query_.Start, query_.End);
    if (!range) return ErrorResult(range.error(), 400);
    auto builds = store::ListBundleBuildMetrics(*istore_, range->first, range->second);
    if (!builds) return ErrorResult(builds.error(), 400);
    auto csv = BuildCSV(*builds);
    if (!csv) return ErrorResult(csv.error(), 400);
    // Built from the checked range, so a start before 1980 shows up in the name as 1980.
    const std::string name = "deploy-metrics-" + util::FormatTime(range->first, "20060102T150405", true) + "-" +
                             util::FormatTime(range->second, "20060102T150405", true) + ".csv";
    r.Raw = std::move(*csv);
    r.AddHeader("Content-Type", "text/csv; charset=utf-8");
    r.AddHeader("Content-Disposition", "attachment; filename=\"" + quotedFileName(name) + "\"");
    return r;
  }

 private:
  std::shared_ptr<store::InstrumentationStore> istore_;
  deployMetricsQuery query_;
  bool acceptsCSV_ = false;
};

// json is evaluated before the call even when valid is false, so callers must guard any access to
// a missing sample themselves, as the rows below do.
std::string nullOr(bool valid, const std::string& json) { return valid ? json : "null"; }

class procsEndpoint final : public adminInvoker {
 public:
  explicit procsEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    ctx_ = ctx;
    return Ok();
  }

  ApiResult Handle() override {
    // Jobs are loaded first because their IDs select the apps and samples. Each of the three
    // queries runs once for the whole list, not once for each job.
    auto jobs = store::ListNonFinalizedJobs(*store_);
    if (!jobs) return ErrorResult(jobs.error(), 400);
    std::vector<int64_t> appIds, jobIds;
    for (const store::JobRecord& j : *jobs) {
      // An app with several jobs appears here several times.
      appIds.push_back(j.AppId);
      jobIds.push_back(j.Id);
    }
    auto apps = store::GetAppRecords(*store_, appIds);
    if (!apps) return ErrorResult(apps.error(), 400);
    auto samples = store::GetMetricsForJobs(*store_, jobIds);
    if (!samples) return ErrorResult(samples.error(), 400);
    // A missing server address does not fail the request; the links are then built from an empty
    // one.
    const locations::ServerAddress address = apicontext::ServerAddress(ctx_).value_or(locations::ServerAddress{});
    std::string out = "[";
    for (const store::JobRecord& j : *jobs) {
      // Takes the first sample that matches the job. Without one, cpu_current, ram and heartbeat
      // become null.
      auto sample = std::find_if(samples->begin(), samples->end(),
                                 [&](const store::JobMetricsRecord& m) { return m.JobId == j.Id; });
      const bool sampled = sample != samples->end();
      auto found = std::find_if(apps->begin(), apps->end(), [&](const store::AppRecord& a) { return a.Id == j.AppId; });
      // A job whose app was not found is still listed, with the values of an empty app record.
      const store::AppRecord app = found != apps->end() ? *found : store::AppRecord{};
      auto url = ::halyard::apps::GetAppURL(app, address, *store_);
      // An empty title counts as none, so the app's name takes its place.
      const std::string name = app.Title.Valid && !app.Title.String.empty() ? app.Title.String : app.Name;
      if (out.size() > 1) out += ',';
      out += "{\"app_id\":" + apitypes::Int64Str{j.AppId}.MarshalJSON() +
             ",\"app_guid\":" + util::JSONQuote(app.Guid.String()) + ",\"app_name\":" + util::JSONQuote(name) +
             ",\"app_url\":" + util::JSONQuote(url ? url->URL : "") +
             ",\"app_run_as\":" + util::JSONQuote(j.RunAs.Valid ? j.RunAs.String : "unknown") +
             ",\"type\":" + util::JSONQuote(j.Tag.Text) +
             ",\"cpu_current\":" + nullOr(sampled, sampled ? nlohmann::json(sample->CPU).dump() : "") +
             ",\"ram\":" + nullOr(sampled, sampled ? std::to_string(sample->Mem) : "") +
             ",\"hostname\":" + util::JSONQuote(j.HostName.Valid ? j.HostName.String : "unknown host") +
             ",\"job_key\":" + util::JSONQuote(j.Key.String()) +
             ",\"image\":" + util::JSONQuote(j.Image.Valid ? j.Image.String : "") + ",\"start_time\":" +
             apitypes::Time{j.StartTime.Valid ? j.StartTime.Time : util::TimePoint{}}.MarshalJSON() +
             ",\"heartbeat\":" + apitypes::NullTime{sampled ? sample->Timestamp : util::TimePoint{}, sampled}.MarshalJSON() +
             ",\"pid\":" + std::to_string(j.Pid) + "}";
    }
    ApiResult r;
    r.JsonText = out + "]";
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  Context ctx_;
};

}  // namespace

// Returns a header line and one line for each build; an empty list gives the header alone. The
// first record that fails to format discards the whole text, so no partial CSV is returned.
Result<std::string> BuildCSV(const std::vector<store::BundleBuildMetric>& builds) {
  HY_TRY_ASSIGN(std::string out,
                util::FormatCSVRecord({"bundle_id", "app_id", "content_guid", "app_mode", "bundle_created_time",
                                       "build_started_at", "build_duration_seconds"}));
  for (const store::BundleBuildMetric& b : builds) {
    // The raw duration is in nanoseconds: 1500000000 becomes 1.5 and is printed as 1.500000.
    const double seconds = static_cast<double>(b.BuildDurationRaw) / 1e9;
    HY_TRY_ASSIGN(std::string line,
                  util::FormatCSVRecord({std::to_string(b.BundleId), std::to_string(b.AppId), b.AppGuid.String(),
                                         worker::apptypes::AppModeToString(worker::apptypes::AppMode(b.AppMode)),
                                         nanoTime(b.BundleCreatedTime), nanoTime(b.BuildStartedAt),
                                         Sprintf("%.6f", seconds)}));
    out += line;
  }
  return out;
}

// istore may be null; the endpoint then answers 204.
router::invoker::InvokerFactory NewDeployMetricsFactory(std::shared_ptr<store::InstrumentationStore> istore) {
  return [istore]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<deployMetricsEndpoint>(istore);
  };
}

// Each call makes a new endpoint, because it keeps the caller and context of one request; the
// store is shared.
router::invoker::InvokerFactory NewProcsFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<procsEndpoint>(store); };
}

}  // namespace halyard::api::metrics
