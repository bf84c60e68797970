/*
 * Serves a job's metric samples as one JSON object and its traces as a stream of JSON lines. The
 * metrics endpoint resolves the job, reads the time bounds, loads metrics.jsonl through
 * ReadMetricsFile and builds its answer in memory. The traces endpoint checks its query, opens a
 * TracesReader, sends totals as headers and lets traceLines pull the body line by line. Both open
 * files through a JobDirectory, log the cause of a failed open or read and give the client a
 * general message.
 */
#include "api/jobs/v1/telemetry_endpoints.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/jobs/v1/job_dir.h"
#include "api/jobs/v1/job_target.h"
#include "api/jobs/v1/pulled_lines.h"
#include "api/jobs/v1/traces_reader.h"
#include "api/router/invoker/router_context.h"
#include "api/value_json.h"
#include "http/response_writer.h"
#include "instrumentation/appmetrics/appmetrics.h"
#include "job/manager.h"
#include "util/fd_closer.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "zqlog/logger.h"

namespace halyard::api::jobs::v1 {
namespace {

using otel::metrics::MetricSample;
using router::RouterContext;
using router::invoker::BasicLayeredEndpoint;
using router::invoker::LayeredEndpoint;
using router::invoker::LayeredEndpointFactory;
using router::invoker::RawInvoker;
using router::invoker::RawInvokerFactory;

// Counted without the line break: a line of 65535 bytes passes, one of 65536 fails the read.
constexpr size_t kMaxMetricsLine = 65535;

// Accepts either layout. For text that fits neither, the error is that of the second attempt.
Result<util::TimePoint> parseRFC3339(std::string_view text) {
  auto t = util::ParseTime(util::kRFC3339Nano, text);
  if (t) return t;
  return util::ParseTime(util::kRFC3339, text);
}

// Turns one line into a sample, or into an error the caller can log and pass over. The timestamp
// is the one required member; the others keep their defaults when absent or null.
Result<MetricSample> parseSample(std::string_view line) {
  // With exceptions switched off here, bad JSON comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(errors::New("invalid JSON"));
  MetricSample s;
  // The typed reads below throw on a member of the wrong type, such as a string for connections.
  // Catching that here keeps one bad line from ending the whole request.
  try {
    auto ts = j.find("timestamp");
    if (ts == j.end() || !ts->is_string()) return std::unexpected(errors::New("no timestamp"));
    HY_TRY_ASSIGN(s.Timestamp, parseRFC3339(ts->get<std::string>()));
    if (auto it = j.find("cpu_fraction"); it != j.end() && !it->is_null()) s.CPUFraction = it->get<double>();
    if (auto it = j.find("memory_bytes"); it != j.end() && !it->is_null()) s.MemoryBytes = it->get<uint64_t>();
    if (auto it = j.find("connections"); it != j.end() && !it->is_null()) s.Connections = it->get<int64_t>();
    if (auto it = j.find("process_id"); it != j.end() && !it->is_null()) s.ProcessId = it->get<int>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(errors::New(e.what()));
  }
  return s;
}

}  // namespace

// Has three outcomes to keep apart: no value when there is no usable file, an empty list when the
// file has no sample in range, and an error when opening or reading fails. Handle writes the first
// two differently.
Result<std::optional<std::vector<MetricSample>>> ReadMetricsFile(const JobDirectory& dir,
                                                                std::optional<util::TimePoint> from,
                                                                std::optional<util::TimePoint> to,
                                                                zqlog::Logger& lgr) {
  const std::string path = util::JoinPath(dir.Path(), "metrics.jsonl");
  auto fd = dir.OpenRegular("metrics.jsonl");
  // Must be tested before the general error below, or a planted link or FIFO would fail the
  // request instead of counting as no file.
  if (!fd && errors::Is(fd.error(), ErrNotRegularFile)) {
    lgr.Warnf("Skipping metrics file that is not a regular file: %s", path);
    return std::optional<std::vector<MetricSample>>();
  }
  if (!fd) return std::unexpected(fd.error());
  // A negative descriptor is not an error but the case without a file, so it must return before
  // the closer takes ownership.
  if (*fd < 0) return std::optional<std::vector<MetricSample>>();
  util::FdCloser closer(*fd);
  std::vector<MetricSample> kept;
  std::string line;
  // Finishes the line collected so far. It leaves line empty on return, which the loop relies on
  // to start the next one. Blank lines pass without a warning.
  const auto take = [&] {
    if (line.empty()) return;
    auto s = parseSample(line);
    line.clear();
    if (!s) {
      lgr.Warnf("Skipping malformed line in metrics file %s: %v", path, s.error());
      return;
    }
    // Both bounds are inclusive: from 10:00 to 10:05 keeps samples stamped exactly 10:00 and
    // exactly 10:05.
    if ((from && s->Timestamp < *from) || (to && *to < s->Timestamp)) return;
    kept.push_back(*s);
  };
  std::array<char, 8192> buf;
  for (;;) {
    const ssize_t n = ::read(*fd, buf.data(), buf.size());
    // A read interrupted by a signal has consumed nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::NewPathError("read", path, errno));
    if (n == 0) break;
    std::string_view got(buf.data(), static_cast<size_t>(n));
    while (!got.empty()) {
      const size_t nl = got.find('\n');
      // Without a line break in the buffer this takes the whole rest, and the line goes on with
      // the next read.
      line.append(got.substr(0, nl));
      // Tested after each piece, so an endless line grows at most one 8192-byte buffer past the
      // limit. Unlike a malformed line, it fails the whole read.
      if (line.size() > kMaxMetricsLine) return std::unexpected(Errorf("%s: line too long", path));
      if (nl == std::string_view::npos) break;
      take();
      got.remove_prefix(nl + 1);
    }
  }
  // Takes a last line that has no line break; after a file that ends in one, line is empty and
  // this does nothing.
  take();
  return std::optional<std::vector<MetricSample>>(std::move(kept));
}

namespace {

// Shared ownership lets a TracesReader be given the directory and outlive the handler that opened
// it.
Result<std::shared_ptr<JobDirectory>> openJobDir(job::Manager& m, const store::AppRecord& app,
                                                 const store::JobRecord& job) {
  HY_TRY_ASSIGN(std::string dir, m.GetAppJobDir(app.Id, job.Key.String()));
  return JobDirectory::Open(std::move(dir));
}

// Handle reads the job and the bounds from members, so CheckPath and CheckInputLoads must have
// succeeded before it. The bounds are compared in CheckInputValid, once both are loaded.
class metricsEndpoint final : public BasicLayeredEndpoint, protected JobTarget {
 public:
  using JobTarget::JobTarget;

  Status CheckUser(const Context& ctx) override { return stepUser(ctx); }
  Status CheckPath(const Context& ctx) override { return resolveJob(ctx); }
  Status CheckInputLoads(const Context& ctx) override {
    HY_TRY_ASSIGN(from_, bound(ctx, "from"));
    HY_TRY_ASSIGN(to_, bound(ctx, "to"));
    return {};
  }
  Status CheckInputValid() override {
    // Equal bounds are allowed and select a single instant. With one bound missing there is
    // nothing to compare.
    if (from_ && to_ && *to_ < *from_) {
      return std::unexpected(
          NewApiUserErrorWithCustomMessage(25, "The 'to' parameter must not be before the 'from' parameter."));
    }
    return {};
  }
  ApiResult Handle() override {
    ApiResult r;
    auto dir = openJobDir(*jobManager_, app_, job_);
    // A directory that cannot be opened is folded into the same result, so one error branch serves
    // both failures.
    Result<std::optional<std::vector<MetricSample>>> samples =
        dir ? ReadMetricsFile(**dir, from_, to_, *zqlog::DefaultLogger())
            : Result<std::optional<std::vector<MetricSample>>>(std::unexpected(dir.error()));
    if (!samples) {
      zqlog::Warnf("Unable to read the metrics of job %s: %v", job_.Key.String(), samples.error());
      r.Err = NewApiUserErrorWithCustomMessage(1, "Failed to read metrics data for this job.");
      return r;
    }
    std::string out = "{\"content_guid\":" + QuoteJSON(app_.Guid.String()) +
                      ",\"job_key\":" + QuoteJSON(job_.Key.String()) + ",\"samples\":";
    // Without a file the samples are [], while a file with none in range gives null. Clients can
    // see the difference, so the two branches must not be merged.
    if (!*samples) {
      out += "[]";
    } else if ((*samples)->empty()) {
      out += "null";
    } else {
      out += '[';
      for (size_t i = 0; i < (*samples)->size(); i++) {
        if (i > 0) out += ',';
        out += instrumentation::appmetrics::EncodeSample((**samples)[i]);
      }
      out += ']';
    }
    out += '}';
    r.Json = RawJSONValue(std::move(out));
    return r;
  }

 private:
  // An absent or empty parameter means no bound. When it is repeated, the first value counts.
  static Result<std::optional<util::TimePoint>> bound(const Context& ctx, std::string_view name) {
    auto values = apicontext::QueryValues(ctx);
    if (!values) return std::unexpected(values.error());
    auto it = values->find(std::string(name));
    if (it == values->end() || it->second.empty() || it->second.front().empty()) {
      return std::optional<util::TimePoint>();
    }
    auto t = parseRFC3339(it->second.front());
    if (!t) {
      return std::unexpected(NewApiUserErrorWithCustomMessage(
          25, Sprintf("The parameter %v cannot be deserialized: %v", name, t.error())));
    }
    return std::optional<util::TimePoint>(*t);
  }

  std::optional<util::TimePoint> from_;
  std::optional<util::TimePoint> to_;
};

// The stream of trace lines, pulled on the blocking pool.
class traceLines final : public PulledLines {
 public:
  explicit traceLines(std::unique_ptr<TracesReader> r) : r_(std::move(r)) {}

 private:
  // Ends the stream when the reader has no further line. The added line break separates the
  // records and also means a pulled line is not empty, so one Pull is enough for PulledLines to
  // have bytes to hand out.
  std::optional<Error> Pull(std::string& line) override {
    std::optional<std::string> next = r_->Next();
    if (!next) return io::ErrEOF;
    line = std::move(*next);
    line += '\n';
    return std::nullopt;
  }

  std::unique_ptr<TracesReader> r_;
};

// These values hold for parameters that are absent or empty; since is in nanoseconds from the Unix
// epoch.
struct traceQuery {
  int64_t offset = 0;
  int64_t limit = 1000;
  std::string traceID;
  int64_t since = 0;
};

// The whole text must be digits with an optional minus: "12x", "+12" and numbers past 64 bits give
// none. "-5" is accepted, so callers that need a non-negative value check the sign themselves.
std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Stops at the first bad parameter and reports it as error 25. Empty values count as absent, so
// "limit=" keeps 1000 while "limit=0" sets zero.
Result<traceQuery> parseQueryParams(const Context& ctx) {
  auto values = apicontext::QueryValues(ctx);
  if (!values) return std::unexpected(values.error());
  const auto get = [&](const char* name) -> std::string {
    auto it = values->find(name);
    return it == values->end() || it->second.empty() ? std::string() : it->second.front();
  };
  const auto bad = [](const char* message) { return std::unexpected(NewApiUserErrorWithCustomMessage(25, message)); };
  traceQuery q;
  if (std::string v = get("offset"); !v.empty()) {
    auto n = parseDecimal(v);
    if (!n || *n < 0) return bad("offset must be a non-negative integer");
    q.offset = *n;
  }
  if (std::string v = get("limit"); !v.empty()) {
    auto n = parseDecimal(v);
    if (!n || *n < 0) return bad("limit must be a non-negative integer");
    q.limit = *n;
  }
  if (std::string v = get("trace_id"); !v.empty()) {
    if (v.size() != 32) return bad("trace_id must be a 32-character hex string");
    if (!std::all_of(v.begin(), v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      return bad("trace_id must contain only hex characters");
    }
    // Upper-case digits are accepted but passed on in lower case, so both spellings of an id ask
    // for the same trace.
    std::transform(v.begin(), v.end(), v.begin(), [](char c) { return std::tolower(static_cast<unsigned char>(c)); });
    q.traceID = std::move(v);
  }
  if (std::string v = get("since"); !v.empty()) {
    if (auto t = parseRFC3339(v)) {
      q.since = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
    } else {
      auto secs = parseDecimal(v);
      // Plain seconds are scaled to nanoseconds: 1700000000 becomes 1700000000000000000. Values
      // above 9223372036 no longer fit 64 bits and are refused instead of wrapping round.
      if (!secs || __builtin_mul_overflow(*secs, int64_t{1000000000}, &q.since)) {
        return bad("since must be an RFC3339 timestamp or Unix seconds");
      }
    }
  }
  return q;
}

// Setup identifies the user and the job, Authorize then asks for the permission, and Handle
// depends on both. Handle is given no request context, so Setup stores it for parsing the query.
class tracesEndpoint final : public RawInvoker, protected JobTarget {
 public:
  using JobTarget::JobTarget;

  Status Setup(const Context& ctx) override {
    HY_TRY(stepCorrelation(ctx));
    HY_TRY(stepUser(ctx));
    HY_TRY(resolveJobBeforePermission(ctx));
    ctx_ = ctx;
    return {};
  }
  Status Authorize() override { return stepPermission(); }
  void Handle(RouterContext& rc) override {
    auto q = parseQueryParams(ctx_);
    // A bad query is answered before the job's directory is touched.
    if (!q) return rc.ReplyError(q.error());
    const std::shared_ptr<zqlog::Logger>& lgr = correlation_.CorrelationIDLogger;
    auto dir = openJobDir(*jobManager_, app_, job_);
    Result<std::unique_ptr<TracesReader>> reader =
        dir ? TracesReader::New(*dir, q->offset, q->limit, q->traceID, q->since, lgr)
            : Result<std::unique_ptr<TracesReader>>(std::unexpected(dir.error()));
    if (!reader) {
      lgr->Warnf("Unable to read the traces of job %s: %v", job_.Key.String(), reader.error());
      return rc.ReplyError(NewApiUserErrorWithCustomMessage(1, "Failed to initialize trace reader for this job."));
    }
    rc.SetResponseHeader("Content-Type", "application/x-ndjson");
    // Without traces the answer is still 200, with zero totals and no body.
    if ((*reader)->Empty()) {
      rc.SetResponseHeader("X-Total-Count", "0");
      rc.SetResponseHeader("X-Trace-File-Size", "0");
      rc.Writer->WriteHeader(200);
      return;
    }
    // Size and count are worked out before the status is written, as an error could no longer be
    // reported once a 200 has gone out.
    auto size = (*reader)->TotalFileSize();
    if (!size) {
      return rc.ReplyError(
          NewApiUserErrorWithCustomMessage(1, Sprintf("Failed to calculate trace file size: %v", size.error())));
    }
    auto count = (*reader)->CountTotal();
    if (!count) {
      return rc.ReplyError(NewApiUserErrorWithCustomMessage(1, Sprintf("Failed to count traces: %v", count.error())));
    }
    rc.SetResponseHeader("X-Total-Count", std::to_string(*count));
    rc.SetResponseHeader("X-Trace-File-Size", std::to_string(*size));
    rc.Writer->WriteHeader(200);
    // The reader moves into the response body here, so it must not be used afterwards, and the
    // totals had to be taken from it first.
    rc.Writer->SendReader(std::make_shared<traceLines>(std::move(*reader)), -1);
  }

 private:
  Context ctx_;
};

}  // namespace

LayeredEndpointFactory NewMetricsFactory(std::shared_ptr<store::Store> store,
                                         std::shared_ptr<permissions::PermissionChecker> checker,
                                         std::shared_ptr<job::Manager> jobManager) {
  return JobEndpointFactory<metricsEndpoint, LayeredEndpoint>(std::move(store), std::move(checker),
                                                              std::move(jobManager));
}

// Built as a raw invoker because this endpoint sets its own headers and streams its body, where
// the metrics endpoint returns one finished value.
RawInvokerFactory NewTracesFactory(std::shared_ptr<store::Store> store,
                                   std::shared_ptr<permissions::PermissionChecker> checker,
                                   std::shared_ptr<job::Manager> jobManager) {
  return JobEndpointFactory<tracesEndpoint, RawInvoker>(std::move(store), std::move(checker), std::move(jobManager));
}

}  // namespace halyard::api::jobs::v1
