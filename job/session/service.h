// Keeping in touch with a running in-session helper: find its address, wait
// for its first answer, then ping "/ping" at a fixed interval while the job's
// context lives. Each answer renews the job row's heartbeat and its latest
// resource sample; a helper silent past the idle limit ends the job context.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "job/hostport/hostport.h"
#include "job/jogger/listening_logger.h"
#include "otel/metrics/job.h"
#include "store/store.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/value.h"
#include "zqlog/debug_logger.h"

namespace halyard::util::crypt {
class CA;
}

namespace halyard::job::jogger {
class Logger;
}

namespace halyard::job::session {

// "session idle timeout exceeded"
extern const Error ErrIdleTimeout;

// The debug region of session pings.
inline constexpr zqlog::ProductRegion kJobSessionRegion = 35;

// One "/ping" answer of the helper.
struct PingPayload {
  int Pid = 0;
  int64_t StartTimeSeconds = 0;
  int64_t MeasurementTimeSeconds = 0;
  int64_t IdleExpiryTimeSeconds = 0;
  double CPUTotalSeconds = 0;
  double CPURecentFractionUsed = 0;
  uint64_t ResidentMemoryBytes = 0;
};

// A JSON object holding only PingPayload's keys, each of its type; missing
// keys stay zero. Anything else: "Ping JSON could not be parsed: CAUSE".
[[nodiscard]] Result<PingPayload> ParsePingPayload(std::string_view body);

class Pinger {
 public:
  virtual ~Pinger() = default;
  // One GET of the helper's "/ping", at most 5 s. A transport failure comes
  // back unchanged; a status other than 200 is "Ping received unsuccessful
  // status: N".
  [[nodiscard]] virtual Result<PingPayload> Ping(const Context& ctx) = 0;
};

// useTLS asks for https through ca's session transport.
std::shared_ptr<Pinger> NewPinger(std::shared_ptr<const util::crypt::CA> ca, bool useTLS, std::string host, int port);

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Never fails: every problem is logged.
  virtual void Record(const PingPayload& payload, int64_t connections, const std::optional<Error>& pingErr) = 0;
};

// Failed pings go to debugLogger only; a good one renews the heartbeat and,
// when its measurement time is positive, the job's metrics row and a sample
// for metricsWriter.
std::shared_ptr<Recorder> NewDBRecorder(std::shared_ptr<jogger::SimpleLogger> logger,
                                        std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                        std::shared_ptr<store::Store> store, int64_t jobId,
                                        std::shared_ptr<otel::metrics::MetricsWriter> metricsWriter,
                                        std::shared_ptr<otel::metrics::ConnCounter> connCounter);

class Repeater {
 public:
  virtual ~Repeater() = default;
  // Pings at once, then on every tick of interval (a tick that falls due
  // during a ping is taken right after it; missed ticks are dropped, so
  // pings never overlap or queue). Ends with the context's error, or with
  // ErrIdleTimeout wrapped as "...: no successful ping for D" once
  // idleTimeout (when above 0) passes without a good ping.
  [[nodiscard]] virtual Status Ping(const Context& ctx, Duration interval, Duration idleTimeout) = 0;
};

std::shared_ptr<Repeater> NewRepeater(std::shared_ptr<Pinger> pinger, std::shared_ptr<Recorder> recorder,
                                      std::shared_ptr<otel::metrics::ConnCounter> connCounter);

class Service {
 public:
  Service(std::shared_ptr<store::Store> store, std::shared_ptr<const util::crypt::CA> ca, Duration pingFrequency,
          Duration idleTimeout, std::shared_ptr<otel::metrics::MetricsWriter> metricsWriter,
          std::shared_ptr<otel::metrics::ConnCounter> connCounter);

  // Locates the helper through sessionHP, waits for its first answer (any
  // status) until InitTimeout, then runs the ping loop. A context already
  // done, or cancelled while waiting, gives no error; failures to locate or
  // reach the helper and the loop's own end are returned.
  [[nodiscard]] Status RunConfigured(const Context& ctx, std::shared_ptr<jogger::SimpleLogger> logger, int64_t jobId,
                                     hostport::ConfiguredHostPorter& sessionHP);
  // RunConfigured with sessionHP bound to remoteId.
  [[nodiscard]] Status Run(const Context& ctx, std::shared_ptr<jogger::SimpleLogger> logger, int64_t jobId,
                           std::shared_ptr<hostport::HostPorter> sessionHP, std::string remoteId);
  // Run in a task of its own; an error other than a cancellation is logged
  // as a warning with "job.key" (an idle end also counts one job time-out
  // for the baggage member "contentGuid"), then cancel is called whatever
  // the result. The future is ready once the task has ended.
  std::shared_future<void> RunAsync(const Context& ctx, CancelFunc cancel, std::shared_ptr<jogger::Logger> logger,
                                    int64_t jobId, std::string jobKey, std::shared_ptr<hostport::HostPorter> sessionHP,
                                    std::string remoteId) const;

  // Applications.RuntimeSessionInitTimeout: how long locating and the first
  // answer may take.
  Duration InitTimeout = std::chrono::minutes(5);
  // Applications.ContentSessionTLS.
  bool UseTLS = false;

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const util::crypt::CA> ca_;
  Duration pingFrequency_;
  Duration idleTimeout_;
  std::shared_ptr<otel::metrics::MetricsWriter> metricsWriter_;
  std::shared_ptr<otel::metrics::ConnCounter> connCounter_;
};

}  // namespace halyard::job::session
