/*
 * Runs the life of one session's pings, from finding the helper to cancelling the job. RunAsync
 * copies the service into a detached task; there Run binds the remote id and RunConfigured dials,
 * waits for a first answer and builds a pinger, a recorder and a repeater. The repeater drives the
 * rest on that one thread: each ping result goes straight to the recorder, which writes to the
 * store and then to the metrics writer. Errors travel back up as Status values, and RunAsync picks
 * the warning by testing them with errors::Is. The connection counter is shared by the repeater,
 * which reads the count, and the recorder, which asks whether there is one.
 */
#include "job/session/service.h"

#include <thread>

#include "job/jogger/jogger.h"
#include "otel/api/baggage.h"
#include "otel/api/tracer.h"
#include "readiness/readiness.h"
#include "store/errors.h"
#include "store/job_metrics.h"
#include "store/jobs.h"
#include "util/crypt/ca.h"
#include "util/detached.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::job::session {

// Wrapped with %w by the repeater, so errors::Is still finds it under the longer message; RunAsync
// relies on that to choose its warning and to count the time-out.
const Error ErrIdleTimeout = errors::New("session idle timeout exceeded");

namespace {

using Steady = std::chrono::steady_clock;
namespace api = otel::api;

// Bounds a single GET in the loop. The two values below go to the connection attempts before it,
// whose total time is bounded by InitTimeout.
constexpr Duration kPingTimeout = std::chrono::seconds(5);
constexpr Duration kAttemptInterval = std::chrono::milliseconds(250);
constexpr Duration kAttemptTimeout = std::chrono::seconds(1);

Error pingParseError(std::string_view cause) { return Errorf("Ping JSON could not be parsed: %s", cause); }

// Leaves out untouched on failure. Signed targets take any JSON integer within range; unsigned
// ones take only values the JSON library holds as unsigned, so -1 is "not a suitable integer"
// rather than out of range.
template <class T>
Status takeInteger(const nlohmann::json& v, std::string_view key, T& out) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if constexpr (std::is_unsigned_v<T>) {
      if (v.is_number_unsigned()) {
        // No range check here: it fits because the one unsigned field parsed, ResidentMemoryBytes,
        // is 64 bits wide. A narrower unsigned target would need one.
        out = v.get<T>();
        return Ok();
      }
    } else {
      // Must come before the read as int64_t, where a value above its maximum would turn negative:
      // 9223372036854775808 would become -9223372036854775808. For an int target it already
      // refuses 3000000000, which is above 2147483647.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Unexpected(pingParseError(Sprintf("value of %q out of range", key)));
      }
      const int64_t i = v.get<int64_t>();
      // Large positive values were refused above, so what fails here is a negative one below T's
      // minimum, such as -3000000000 for an int.
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        return Unexpected(pingParseError(Sprintf("value of %q out of range", key)));
      }
      out = static_cast<T>(i);
      return Ok();
    }
  }
  return Unexpected(pingParseError(Sprintf("value of %q is not a suitable integer", key)));
}

// Integers are accepted too: a CPU value written as 1 is read as 1.0.
Status takeNumber(const nlohmann::json& v, std::string_view key, double& out) {
  if (!v.is_number()) return Unexpected(pingParseError(Sprintf("value of %q is not a number", key)));
  out = v.get<double>();
  return Ok();
}

class defaultPinger final : public Pinger {
 public:
  defaultPinger(std::shared_ptr<const util::crypt::CA> ca, std::string targetURL)
      : ca_(std::move(ca)), targetURL_(std::move(targetURL)) {}

  Result<PingPayload> Ping(const Context& ctx) override {
    const auto start = Steady::now();
    auto resp = readiness::Get(ca_, targetURL_, kPingTimeout, ctx);
    // Taken before the result is looked at, so failed and timed-out pings count in the durations
    // as well.
    otel::metrics::RecordPingDuration(ctx, Steady::now() - start);
    if (!resp) return Unexpected(resp.error());
    // Checked before the body is parsed: a 204 without a body is reported by its status, not as
    // bad JSON.
    if (resp->status != 200) return Unexpected(Errorf("Ping received unsuccessful status: %d", resp->status));
    return ParsePingPayload(resp->body);
  }

 private:
  std::shared_ptr<const util::crypt::CA> ca_;
  std::string targetURL_;
};

// Writes in a fixed order: heartbeat, metrics row, metrics writer. A failed heartbeat stops the
// rest, while a failed metrics row is logged and the writer still gets its sample.
class dbRecorder final : public Recorder {
 public:
  dbRecorder(std::shared_ptr<jogger::SimpleLogger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger,
             std::shared_ptr<store::Store> store, int64_t jobId,
             std::shared_ptr<otel::metrics::MetricsWriter> metricsWriter,
             std::shared_ptr<otel::metrics::ConnCounter> connCounter)
      : logger_(std::move(logger)),
        debugLogger_(std::move(debugLogger)),
        store_(std::move(store)),
        jobId_(jobId),
        metricsWriter_(std::move(metricsWriter)),
        connCounter_(std::move(connCounter)) {}

  void Record(const PingPayload& payload, int64_t connections, const std::optional<Error>& pingErr) override {
    if (pingErr) {
      debugLogger_->Debugf("session ping error: %s", *pingErr);
      return;
    }
    if (auto st = store::UpdateJobHeartbeat(*store_, jobId_); !st) {
      logger_->Errorf("session db error: %s", st.error());
      return;
    }
    // Zero is also what a missing key leaves in the payload, so an answer without a measurement
    // time ends here. The heartbeat has already been renewed by then.
    if (payload.MeasurementTimeSeconds <= 0) {
      debugLogger_->Debugf("skipping metrics with invalid timestamp: %d", payload.MeasurementTimeSeconds);
      return;
    }
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(payload.MeasurementTimeSeconds));
    store::JobMetricsRecord m;
    m.JobId = jobId_;
    m.CPU = payload.CPURecentFractionUsed;
    m.Mem = static_cast<int64_t>(payload.ResidentMemoryBytes);
    m.Timestamp = at;
    Status st = store::UpdateMetricsForJob(*store_, m);
    // The first sample of a job finds no row to update, and that one error leads to an insert;
    // later samples update the row. Any other error is kept and logged below.
    if (!st && errors::Is(st.error(), store::ErrJobMetricsUpdateNothing)) st = store::CreateJobMetrics(*store_, m);
    if (!st) logger_->Errorf("session db error: %s", st.error());

    otel::metrics::MetricSample sample;
    sample.Timestamp = at;
    sample.CPUFraction = payload.CPURecentFractionUsed;
    sample.MemoryBytes = payload.ResidentMemoryBytes;
    // Connections stays at its default unless the counter really has a count, so a missing count
    // is not written as a number.
    if (connCounter_->HasConnCount()) sample.Connections = connections;
    sample.ProcessId = payload.Pid;
    if (auto w = metricsWriter_->Write(sample); !w) logger_->Errorf("session metrics file error: %s", w.error());
  }

 private:
  std::shared_ptr<jogger::SimpleLogger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  std::shared_ptr<store::Store> store_;
  int64_t jobId_;
  std::shared_ptr<otel::metrics::MetricsWriter> metricsWriter_;
  std::shared_ptr<otel::metrics::ConnCounter> connCounter_;
};

// Pings and records on the caller's thread, one after the other, which is what keeps pings from
// overlapping. A slow Record therefore delays the next ping too.
class defaultRepeater final : public Repeater {
 public:
  defaultRepeater(std::shared_ptr<Pinger> pinger, std::shared_ptr<Recorder> recorder,
                  std::shared_ptr<otel::metrics::ConnCounter> connCounter)
      : pinger_(std::move(pinger)), recorder_(std::move(recorder)), connCounter_(std::move(connCounter)) {}

  Status Ping(const Context& ctx, Duration interval, Duration idleTimeout) override {
    // With an interval of zero or less, the loop that moves nextTick past the current time would
    // never finish.
    if (interval.ns <= 0) return Unexpected(Errorf("session ping interval must be positive, not %v", interval));
    // Without a limit idleAt has no meaning, as it lies at or before lastSuccess; each use of it
    // has to be guarded by this flag.
    const bool idleLimit = idleTimeout.ns > 0;
    // The start counts as a success, so a helper that never gives a good ping still gets the whole
    // idleTimeout.
    auto lastSuccess = Steady::now();
    auto idleAt = lastSuccess + idleTimeout.chrono();
    auto nextTick = lastSuccess + interval.chrono();
    // Reports the time really passed since lastSuccess, which can exceed idleTimeout when the
    // limit runs out during a ping.
    auto idleError = [&] {
      return Unexpected(Errorf("%w: no successful ping for %v", ErrIdleTimeout, Duration(Steady::now() - lastSuccess)));
    };
    for (;;) {
      // Catches a limit that ran out during a ping which also overran its tick, as no wait follows
      // then. It comes before the context check, so the idle error wins when both apply.
      if (idleLimit && Steady::now() >= idleAt) return idleError();
      if (auto err = ctx.Err()) return Unexpected(*err);

      auto r = pinger_->Ping(ctx);
      // A ping cut off by the ending context says nothing about the helper and is not recorded.
      // Both tests are needed: a deadline error while ctx is still live is an ordinary failed
      // ping.
      if (!r && ctx.Done() && (errors::Is(r.error(), ErrCanceled) || errors::Is(r.error(), ErrDeadlineExceeded))) {
        return Unexpected(r.error());
      }
      recorder_->Record(r ? *r : PingPayload{}, connCounter_->Count(),
                        r ? std::nullopt : std::optional<Error>(r.error()));
      if (r) {
        // Read after Record, so the time spent storing the sample does not count as idle time.
        lastSuccess = Steady::now();
        idleAt = lastSuccess + idleTimeout.chrono();
      }

      // Example with a 50 ms interval and 125 ms pings: the first ends at 125, past nextTick 50,
      // so there is no wait; nextTick moves to 150 and the second ping starts at once. It ends at
      // 250, again past its tick, and nextTick becomes 300.
      auto now = Steady::now();
      if (now < nextTick) {
        // Wakes for whichever comes first: with a 60 s interval and a 30 s limit the loop ends
        // after 30 s instead of sleeping through to the tick.
        auto until = idleLimit ? std::min(nextTick, idleAt) : nextTick;
        if (ctx.Wait(Duration(until - now))) return Unexpected(*ctx.Err());
        if (idleLimit && Steady::now() >= idleAt) return idleError();
        now = Steady::now();
      }
      // The tick that fell due is taken; the ones missed meanwhile are dropped.
      while (nextTick <= now) nextTick += interval.chrono();
    }
  }

 private:
  std::shared_ptr<Pinger> pinger_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<otel::metrics::ConnCounter> connCounter_;
};

// Sets error status and the error on every span given.
void failSpans(std::initializer_list<api::Span*> spans, const Error& err) {
  for (api::Span* s : spans) {
    if (s == nullptr) continue;
    s->RecordError(err);
    s->SetStatus(api::StatusCode::Error, err.Message());
  }
}

// Ends its span on every way out of the scope. Code that ends the span earlier resets this pointer
// first, or End would run twice.
struct spanEnder {
  std::shared_ptr<api::Span> span;
  ~spanEnder() {
    if (span) span->End();
  }
};

// Cancellation arrives in two forms: the context's own error from the ping loop, and the readiness
// error from connection attempts. A passed deadline is neither, so RunAsync still warns about it.
bool isCancellation(const Error& err) {
  return errors::Is(err, ErrCanceled) || errors::As<readiness::ConnectionCanceledError>(err) != nullptr;
}

}  // namespace

// Stops at the first bad field and drops what was filled so far. An empty object is valid and
// gives an all-zero payload, which renews the heartbeat but yields no metrics.
Result<PingPayload> ParsePingPayload(std::string_view body) {
  auto parsed = util::ParseJSON(body);
  if (!parsed) return Unexpected(pingParseError("invalid JSON"));
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return Unexpected(pingParseError("not a JSON object"));
  PingPayload p;
  for (const auto& [key, v] : doc.items()) {
    Status st;
    if (key == "child_process_pid") {
      st = takeInteger(v, key, p.Pid);
    } else if (key == "child_process_start_time_seconds") {
      st = takeInteger(v, key, p.StartTimeSeconds);
    } else if (key == "child_process_measurement_time_seconds") {
      st = takeInteger(v, key, p.MeasurementTimeSeconds);
    } else if (key == "child_process_idle_expiry_time_seconds") {
      st = takeInteger(v, key, p.IdleExpiryTimeSeconds);
    } else if (key == "child_process_cpu_seconds_total") {
      st = takeNumber(v, key, p.CPUTotalSeconds);
    } else if (key == "child_process_cpu_recent_fraction_used") {
      st = takeNumber(v, key, p.CPURecentFractionUsed);
    } else if (key == "child_process_resident_memory_bytes") {
      st = takeInteger(v, key, p.ResidentMemoryBytes);
    } else {
      // Strict on purpose of the contract: a helper that sends a new key fails every ping until a
      // branch for it exists here.
      st = Unexpected(pingParseError(Sprintf("unknown field %q", key)));
    }
    if (!st) return Unexpected(st.error());
  }
  return p;
}

std::shared_ptr<Pinger> NewPinger(std::shared_ptr<const util::crypt::CA> ca, bool useTLS, std::string host, int port) {
  const std::string hostText = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::make_shared<defaultPinger>(std::move(ca),
                                         Sprintf(useTLS ? "https://%s:%d/ping" : "http://%s:%d/ping", hostText, port));
}

std::shared_ptr<Recorder> NewDBRecorder(std::shared_ptr<jogger::SimpleLogger> logger,
                                        std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                        std::shared_ptr<store::Store> store, int64_t jobId,
                                        std::shared_ptr<otel::metrics::MetricsWriter> metricsWriter,
                                        std::shared_ptr<otel::metrics::ConnCounter> connCounter) {
  return std::make_shared<dbRecorder>(std::move(logger), std::move(debugLogger), std::move(store), jobId,
                                      std::move(metricsWriter), std::move(connCounter));
}

std::shared_ptr<Repeater> NewRepeater(std::shared_ptr<Pinger> pinger, std::shared_ptr<Recorder> recorder,
                                      std::shared_ptr<otel::metrics::ConnCounter> connCounter) {
  return std::make_shared<defaultRepeater>(std::move(pinger), std::move(recorder), std::move(connCounter));
}

Service::Service(std::shared_ptr<store::Store> store, std::shared_ptr<const util::crypt::CA> ca,
                 Duration pingFrequency, Duration idleTimeout,
                 std::shared_ptr<otel::metrics::MetricsWriter> metricsWriter,
                 std::shared_ptr<otel::metrics::ConnCounter> connCounter)
    : store_(std::move(store)),
      ca_(std::move(ca)),
      pingFrequency_(pingFrequency),
      idleTimeout_(idleTimeout),
      metricsWriter_(metricsWriter ? std::move(metricsWriter) : std::make_shared<otel::metrics::NoOpMetricsWriter>()),
      connCounter_(connCounter ? std::move(connCounter) : std::make_shared<otel::metrics::NoOpConnCounter>()) {}

Status Service::RunConfigured(const Context& ctx, std::shared_ptr<jogger::SimpleLogger> logger, int64_t jobId,
                              hostport::ConfiguredHostPorter& sessionHP) {
  if (ctx.Done()) return Ok();
  static const auto tracer = api::GetTracer("halyard/job/session");
  api::SpanStartOptions opts;
  opts.attributes = {api::StringAttr("job.key", api::BaggageMember(ctx, "jobKey").value_or("")),
                     api::Int64Attr("job.id", jobId)};
  auto [lifeCtx, life] = tracer->Start(ctx, "session.lifecycle", opts);
  // Guards are destroyed in reverse order, so on an early return the dial and connection spans end
  // before this outer one.
  spanEnder endLife{life};

  // One deadline for both steps: if dialling takes 2 of 5 minutes, the connection attempts have 3
  // left.
  const auto deadline = std::chrono::system_clock::now() + InitTimeout.chrono();

  auto [connCtx, conn] = tracer->Start(lifeCtx, "session.connection.establish", opts);
  spanEnder endConn{conn};
  {
    auto [dialCtx, dial] = tracer->Start(connCtx, "session.server.dial", opts);
    spanEnder endDial{dial};
    logger->InfofCtx(dialCtx, "Determining session server location ...");
    auto hp = sessionHP.DialHostPort(deadline);
    if (!hp) {
      // All three spans are still open here and fail together. A later connection error marks two,
      // as the dial span has ended well by then.
      failSpans({dial.get(), conn.get(), life.get()}, hp.error());
      logger->ErrorfCtx(dialCtx, "Failed to identify session server address: %s", hp.error());
      return Unexpected(hp.error());
    }
    const api::KeyValue resolved[] = {api::StringAttr("session.server.host", hp->host),
                                      api::Int64Attr("session.server.port", hp->port)};
    dial->SetAttributes(resolved);
    // Disarms the guard before the explicit End; dial holds its own reference, so the span stays
    // alive.
    endDial.span.reset();
    dial->End();

    const std::string hostText = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
    const std::string address = Sprintf("%s://%s:%d", UseTLS ? "https" : "http", hostText, hp->port);
    const api::KeyValue url[] = {api::StringAttr("session.server.url", address)};
    conn->SetAttributes(url);
    logger->InfofCtx(connCtx, "Connecting to session server %s ...", address);

    auto st = readiness::AttemptToHTTP(ca_, address, kAttemptInterval, kAttemptTimeout, deadline, ctx);
    if (!st) {
      // Being stopped while waiting is a normal end: no span is marked failed and the caller gets
      // no error.
      if (errors::As<readiness::ConnectionCanceledError>(st.error()) != nullptr) {
        logger->InfofCtx(connCtx, "Stopped connection attempts to session server %s", address);
        return Ok();
      }
      logger->ErrorfCtx(connCtx, "Unable to connect to session server address %s: %s", address, st.error());
      failSpans({conn.get(), life.get()}, st.error());
      return Unexpected(st.error());
    }
    logger->InfofCtx(connCtx, "Connected to session server %s", address);
    // Closed before the loop starts, so this span measures the time to the first answer and not
    // the pinging.
    endConn.span.reset();
    conn->End();

    auto debugLogger = std::make_shared<zqlog::DebugLogger>(zqlog::DefaultLogger(), kJobSessionRegion);
    // The address is resolved once. Should the helper move, pings to the old address fail until
    // the idle limit or the context ends the loop.
    auto pinger = NewPinger(ca_, UseTLS, hp->host, hp->port);
    auto recorder = NewDBRecorder(logger, debugLogger, store_, jobId, metricsWriter_, connCounter_);
    auto repeater = NewRepeater(pinger, recorder, connCounter_);
    const api::KeyValue loop[] = {api::StringAttr("ping.frequency", DurationString(pingFrequency_)),
                                  api::StringAttr("idle.timeout", DurationString(idleTimeout_))};
    life->SetAttributes(loop);

    // The loop has no successful end, so from here on the result is always an error; RunAsync
    // sorts out plain cancellation.
    Status result = repeater->Ping(lifeCtx, pingFrequency_, idleTimeout_);
    logger->InfofCtx(lifeCtx, "Stopped session pings to %s", address);
    return result;
  }
}

Status Service::Run(const Context& ctx, std::shared_ptr<jogger::SimpleLogger> logger, int64_t jobId,
                    std::shared_ptr<hostport::HostPorter> sessionHP, std::string remoteId) {
  // Lives on this frame because RunConfigured borrows it by reference for the dial.
  auto bound = hostport::NewRemoteIdHostPorter(std::move(remoteId), std::move(sessionHP));
  return RunConfigured(ctx, std::move(logger), jobId, *bound);
}

std::shared_future<void> Service::RunAsync(const Context& ctx, CancelFunc cancel,
                                           std::shared_ptr<jogger::Logger> logger, int64_t jobId,
                                           std::string jobKey, std::shared_ptr<hostport::HostPorter> sessionHP,
                                           std::string remoteId) const {
  // The task works on its own copy, so the caller's Service may be changed or destroyed at once;
  // InitTimeout and UseTLS are taken as they are now.
  auto self = std::make_shared<Service>(*this);
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  util::Detach([self, ctx, cancel = std::move(cancel), logger = std::move(logger), jobId, jobKey = std::move(jobKey),
                sessionHP = std::move(sessionHP), remoteId = std::move(remoteId), done]() mutable {
    // The pings record into the store: they end with the stop signal too.
    auto [pingCtx, endPings] = util::WithStopSignal(ctx);
    Status st = self->Run(pingCtx, logger, jobId, std::move(sessionHP), std::move(remoteId));
    endPings();
    if (!st && !isCancellation(st.error())) {
      std::string_view format = "Session service failed, cancelling job context: %s";
      if (errors::Is(st.error(), ErrIdleTimeout)) {
        otel::metrics::IncrementJobTimeout(ctx, api::BaggageMember(ctx, "contentGuid").value_or(""));
        format = "Applications.ContentSessionUnavailableTimeout exceeded, cancelling job context: %s";
      } else if (errors::Is(st.error(), ErrDeadlineExceeded)) {
        format = "Applications.RuntimeSessionInitTimeout exceeded, cancelling job context: %s";
      }
      logger->WithFields({{"job.key", Value(jobKey)}})->Warnf(format, st.error());
    }
    // Called before the promise is fulfilled: whoever sees the future ready can rely on the job
    // context having been cancelled. An empty cancel is allowed.
    if (cancel) cancel();
    done->set_value();
  });
  return future;
}

}  // namespace halyard::job::session
