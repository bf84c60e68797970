#include "server/listeners.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "http/counting_writer.h"
#include "http/status.h"
#include "logger/access/access_log.h"
#include "logger/debug/regions.h"
#include "server/debug_handler.h"
#include "server/graceful.h"
#include "util/client_address.h"
#include "util/detached.h"
#include "util/blocking.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/sync.h"
#include "zqlog/output.h"

namespace halyard::server {
namespace {

// A request's access-log values and its take-over's report, in one block
// that a later request on the same thread refills once nothing holds it:
// the texts keep their room, and a take-over keeps the values without a
// copy of them.
struct loggedRequest {
  logger::access::RequestValues values;
  http::TakeOverReport report;
  // While a take-over runs: its logger and done, and the block's hold on
  // itself, let go as done runs. The done handed on names the block by a
  // plain pointer, which a function object keeps without an allocation,
  // and copies cost nothing.
  std::shared_ptr<const logger::access::AccessLogger> log;
  std::function<void(bool)> done;
  std::shared_ptr<loggedRequest> self;
};

// A block of the thread's for a new request: one that nothing else holds
// any more (its request and take-over are over), else a new one. A few are
// kept, one for each request in flight on the thread.
std::shared_ptr<loggedRequest> freeLoggedRequest() {
  constexpr size_t kKept = 16;
  thread_local std::vector<std::shared_ptr<loggedRequest>> kept;
  for (auto& b : kept) {
    if (!util::SoleHolder(b)) continue;
    b->report = http::TakeOverReport();
    return b;
  }
  auto b = std::make_shared<loggedRequest>();
  if (kept.size() < kKept) kept.push_back(b);
  return b;
}

// Forwards every operation and notes the status and the body size for the
// access log. A take-over's line is written when it ends, with what it
// reported through the request's context.
class loggedWriter final : public http::CountingResponseWriter {
 public:
  // log is the handler's own, which outlives the writer: copying it a
  // request moved its count between the I/O threads' cores.
  loggedWriter(http::ResponseWriter& w, const std::shared_ptr<loggedRequest>& logged,
               const std::shared_ptr<const logger::access::AccessLogger>& log)
      : CountingResponseWriter(w), logged_(logged), log_(log) {}
  void Flush() override {
    // On the I/O thread the run is dropped and made again off it.
    if (util::InNonBlockingScope()) requeued_ = true;
    CountingResponseWriter::Flush();
  }
  void TakeOver(http::TakeOverHandler handler) override {
    tookOver_ = true;
    // The line is the take-over's from here on (the request writes none of
    // its own): its block goes with it.
    w_.TakeOver([handler = std::move(handler), logged = logged_, log = log_](std::shared_ptr<http::Conn> conn,
                                                                           std::function<void(bool)> done) mutable {
      loggedRequest* b = logged.get();
      b->log = std::move(log);
      b->done = std::move(done);
      b->self = std::move(logged);
      // Called exactly once, as every take-over's done is; a handler that
      // never calls it keeps the block.
      handler(std::move(conn), [b](bool reuse) {
        const std::shared_ptr<loggedRequest> keep = std::move(b->self);
        const std::shared_ptr<const logger::access::AccessLogger> log = std::move(b->log);
        std::function<void(bool)> done = std::move(b->done);
        b->values.StatusCode = b->report.Status;
        b->values.Size = b->report.Bytes;
        log->Log(b->values);
        done(reuse);
      });
    });
  }
  bool TookOver() const { return tookOver_; }

 private:
  const std::shared_ptr<loggedRequest>& logged_;
  const std::shared_ptr<const logger::access::AccessLogger>& log_;
  bool tookOver_ = false;
};

http::Handler accessLogged(http::Handler inner, std::shared_ptr<const logger::access::AccessLogger> log) {
  if (!log || !log->Enabled()) return inner;
  return [inner = std::move(inner), log](http::ResponseWriter& w, http::Request& r) {
    const std::shared_ptr<loggedRequest> logged = freeLoggedRequest();
    logger::access::RequestValues& v = logged->values;
    auto put = [](std::string& to, std::string_view text) {
      to.clear();
      to.append(text.data(), text.size());
    };
    put(v.RemoteAddr, util::ClientAddress(r.RemoteAddr, r.Header));
    put(v.URLUser, r.URL.User ? std::string_view(r.URL.User->Username) : std::string_view());
    v.Time = std::chrono::system_clock::now();
    put(v.Method, r.Method);
    put(v.RequestURI, r.Target);
    // Escaping the path again and two header lookups, for fields most
    // line formats do not show.
    if (log->ShowsURL() || v.RequestURI.empty()) {
      v.URL = r.URL.RequestURI();
    } else {
      v.URL.clear();
    }
    put(v.Proto, r.Proto);
    v.ProtoMajor = 1;
    put(v.Host, r.Host);
    if (log->ShowsRefererAndUserAgent()) {
      v.Referer = r.Header.Get("Referer");
      v.UserAgent = r.Header.Get("User-Agent");
    } else {
      v.Referer.clear();
      v.UserAgent.clear();
    }
    v.StatusCode = 200;
    v.Size = 0;
    r.Ctx = WithValue(r.Ctx, http::kTakeOverReport, std::shared_ptr<http::TakeOverReport>(logged, &logged->report));
    loggedWriter lw(w, logged, log);
    inner(lw, r);
    if (lw.Requeued() || lw.TookOver()) return;
    v.StatusCode = lw.Status();
    v.Size = lw.Size();
    log->Log(v);
  };
}

// Why a listener could not be made, with the setting that places it; a
// taken address names its port.
std::string listenFailure(const Error& err, std::string_view setting) {
  std::string text = err.Message();
  if (text.ends_with("address already in use")) {
    // "listen tcp HOST:PORT: bind: ..." (a socket path has no port).
    const std::string_view address = std::string_view(text).substr(0, text.find(": bind:"));
    const size_t colon = address.rfind(':');
    if (text.starts_with("listen tcp ") && colon != std::string_view::npos) {
      return Sprintf("%s. Port %s is taken, by another server or another program: stop that one, or set %s to a "
                     "free address",
                     text, std::string(address.substr(colon + 1)), std::string(setting));
    }
  }
  return Sprintf("%s (%s)", text, std::string(setting));
}

// One task of wg per started server; it ends once the server has drained.
void startTask(util::WaitGroup& wg, std::function<void()> task) {
  wg.Add(1);
  util::Detach([&wg, task = std::move(task)] {
    task();
    wg.Done();
  });
}

}  // namespace

http::Handler RedirectHandler(util::URL target, const zqlog::DebugLogger& debugLgr) {
  auto dbg = std::make_shared<zqlog::DebugLogger>(debugLgr);
  return [target = std::move(target), dbg](http::ResponseWriter& w, http::Request& r) {
    util::URL u = r.URL;
    u.Scheme = target.Scheme;
    u.Host = target.Host;
    u.User = target.User;
    u.SetPath(util::CleanPath(target.Path + "/" + r.URL.Path));
    const std::string to = u.String();
    dbg->Debugf("Redirecting %v to %v", r.URL.String(), to);
    http::Redirect(w, r, to, 307);
  };
}

std::unique_ptr<http::Listener> MakeNamedListener(zqlog::Logger& lgr, const std::string& name,
                                                  std::string_view setting,
                                                  const std::function<Result<std::unique_ptr<http::Listener>>()>& listen) {
  auto listener = listen();
  if (!listener) {
    lgr.Fatalf("Error: Could not initialize the listener for the %s server: %s", name,
               listenFailure(listener.error(), setting));
  }
  lgr.Infof("Starting %s server on %s", name, (*listener)->Address());
  return std::move(*listener);
}

void RunNamedServer(const Context& ctx, zqlog::Logger& lgr, const std::string& name,
                    std::unique_ptr<http::Listener> listener, http::Handler handler, const http::TLSFiles* tls,
                    std::shared_ptr<http::Runtime> runtime, std::chrono::milliseconds drain,
                    size_t maxConnectionsPerAddress, size_t maxConnections) {
  http::Limits limits;
  limits.startOnIOThread = true;
  limits.maxConnectionsPerAddress = maxConnectionsPerAddress;
  limits.maxConnections = maxConnections;
  auto server = http::Serve(std::move(runtime), std::move(listener), std::move(handler), tls, limits);
  if (!server) lgr.Fatalf("Error: Could not initialize the %s server: %s", name, server.error());
  ctx.Wait();
  zqlog::NewDebugLogger(logger::debug::GracefulServer)->Debugf("Shutting down %v server", name);
  if (Status st = (*server)->Shutdown(std::chrono::steady_clock::now() + drain); !st) {
    lgr.Errorf("Error shutting down %s server: %s", name, st.error());
  }
}

size_t ConnectionsPerAddress(const config::Configuration& cfg) {
  if (cfg.HTTP.MaxConnectionsPerAddress > 0) return static_cast<size_t>(cfg.HTTP.MaxConnectionsPerAddress);
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return std::max<size_t>(1, static_cast<size_t>(rl.rlim_cur) / 4);
}

size_t ConnectionsPerListener(size_t listeners) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return std::max<size_t>(1, static_cast<size_t>(rl.rlim_cur) / 2 / std::max<size_t>(1, listeners));
}

void ListenAndServe(const Context& ctx, zqlog::Logger& lgr, const zqlog::DebugLogger& debugLgr, util::WaitGroup& wg,
                    const config::Configuration& cfg, http::Handler handler, std::shared_ptr<http::Runtime> runtime,
                    std::optional<http::Handler> prometheusHandler) {
  if (cfg.HTTPS.Listen.empty() && !cfg.HTTP.NoWarning) {
    lgr.Warnf("Warning: SSL is not configured. Using Halyard over insecure HTTP is not recommended.");
  }
  if (cfg.HTTPS.Listen.empty() && cfg.HTTP.Listen.empty() && cfg.HTTPS.UnixDomainSocket.empty() &&
      cfg.HTTP.UnixDomainSocket.empty()) {
    lgr.Fatalf(
        "Error: No server listeners are configured. Configure HTTPS.Listen, HTTP.Listen, HTTPS.UnixDomainSocket, or "
        "HTTP.UnixDomainSocket.");
  }
  if (cfg.HTTPS.Permanent && cfg.HTTPS.Listen.empty() && cfg.HTTPS.UnixDomainSocket.empty()) {
    lgr.Fatalf("Error: HTTPS is set to be permanently enabled but is currently disabled.");
  }
  auto access = logger::access::NewAccessLogHelper(
                    cfg.Logging.AccessLog, cfg.Logging.AccessLogFormat,
                    zqlog::NewOutputLogBuilder(zqlog::CategoryAccess, std::string(zqlog::DefaultAccessLogFile)))
                    .ConfigureAccessLog();
  if (!access) lgr.Fatalf("Access logs configuration error: %s", access.error());
  const std::shared_ptr<const logger::access::AccessLogger> accessLog = *access;
  const http::Handler main = accessLogged(std::move(handler), accessLog);

  // One client may hold this many connections to a public listener, and
  // each public listener keeps a reserve from its share of descriptors on.
  const size_t perAddress = ConnectionsPerAddress(cfg);
  const size_t capped = (cfg.HTTP.Listen.empty() ? 0 : 1) + (cfg.HTTPS.Listen.empty() ? 0 : 1) +
                        (cfg.HTTPRedirect.Listen.empty() ? 0 : 1);
  const size_t perListener = perAddress == 0 ? 0 : ConnectionsPerListener(capped);
  lgr.Infof("Connections held open by one client address are capped at %d (HTTP.MaxConnectionsPerAddress)",
            static_cast<int64_t>(perAddress));
  if (perAddress > 0 && !cfg.HTTP.FrontProxies.empty()) {
    lgr.Infof("Connections from the front proxies %v carry many clients' requests: they are not capped per address "
              "(HTTP.FrontProxy)",
              cfg.HTTP.FrontProxies);
  }
  if (perListener > 0) {
    lgr.Infof("Past %d connections a public listener refuses sources holding their share and closes unfinished "
              "heads and bodies behind their rate, or without any idle connections of the largest source",
              static_cast<int64_t>(perListener));
  }
  // Each listener is made here, before the server says it is up: a taken
  // address stops the start, naming the setting, before anyone is told to
  // connect to whatever holds it.
  auto serve = [&](std::string name, std::string_view setting,
                   std::function<Result<std::unique_ptr<http::Listener>>()> listen, http::Handler h,
                   std::optional<http::TLSFiles> tls, size_t cap = 0) {
    // Shared: the task's function must be copyable.
    auto held = std::make_shared<std::unique_ptr<http::Listener>>(MakeNamedListener(lgr, name, setting, listen));
    const size_t total = cap == 0 ? 0 : perListener;
    startTask(wg, [ctx, &lgr, name = std::move(name), held, h = std::move(h), tls, runtime, accessLog, cap, total] {
      RunNamedServer(ctx, lgr, name, std::move(*held), h, tls ? &*tls : nullptr, runtime, kServerDrainTimeout, cap,
                     total);
      // The drained server's last lines go out before the process may end.
      accessLog->Flush();
    });
  };
  const auto tcp = [](std::string address) { return [address] { return http::ListenTCP(address); }; };
  const auto unix = [](std::string path) { return [path] { return http::ListenUnix(path); }; };
  std::optional<http::TLSFiles> tls;
  if (!cfg.HTTPS.Listen.empty() || !cfg.HTTPS.UnixDomainSocket.empty()) {
    if (cfg.HTTPS.Certificate.empty() || cfg.HTTPS.Key.empty()) {
      lgr.Fatalf("Error: Unable to start HTTPS: both HTTPS.Certificate and HTTPS.Key must be configured");
    }
    tls = http::TLSFiles{cfg.HTTPS.Certificate, cfg.HTTPS.Key, cfg.HTTPS.MinimumTLS.String(),
                         cfg.HTTPS.MaximumTLS.String()};
  }
  // The debug pages, on their own listeners only: the public ones never
  // serve them.
  if (!cfg.Debug.Listen.empty()) serve("HTTP debug", "Debug.Listen", tcp(cfg.Debug.Listen), NewDebugHandler(), std::nullopt);
  if (!cfg.Debug.UnixDomainSocket.empty()) {
    serve("HTTP debug (domain socket)", "Debug.UnixDomainSocket", unix(cfg.Debug.UnixDomainSocket), NewDebugHandler(), std::nullopt);
  }
  if (prometheusHandler && !cfg.Metrics.PrometheusListen.empty()) {
    serve("Prometheus metrics", "Metrics.PrometheusListen", tcp(cfg.Metrics.PrometheusListen), *prometheusHandler, std::nullopt);
  }
  if (prometheusHandler && !cfg.Metrics.PrometheusUnixDomainSocket.empty()) {
    serve("Prometheus metrics (domain socket)", "Metrics.PrometheusUnixDomainSocket", unix(cfg.Metrics.PrometheusUnixDomainSocket), *prometheusHandler,
          std::nullopt);
  }
  if (!cfg.HTTP.Listen.empty()) serve("HTTP", "HTTP.Listen", tcp(cfg.HTTP.Listen), main, std::nullopt, perAddress);
  if (!cfg.HTTP.UnixDomainSocket.empty()) serve("HTTP (domain socket)", "HTTP.UnixDomainSocket", unix(cfg.HTTP.UnixDomainSocket), main, std::nullopt);
  if (!cfg.HTTPS.Listen.empty()) serve("HTTPS", "HTTPS.Listen", tcp(cfg.HTTPS.Listen), main, tls, perAddress);
  if (!cfg.HTTPS.UnixDomainSocket.empty()) serve("HTTPS (domain socket)", "HTTPS.UnixDomainSocket", unix(cfg.HTTPS.UnixDomainSocket), main, tls);
  if (!cfg.HTTPRedirect.Listen.empty()) {
    const std::string& text = cfg.HTTPRedirect.Target.empty() ? cfg.Server.Address : cfg.HTTPRedirect.Target;
    if (text.empty()) {
      lgr.Fatalf(
          "Error: Unable to start HTTP redirect: Either HTTPRedirect.Target or Server.Address must be configured");
    }
    auto target = util::ParseURL(text);
    if (!target) lgr.Fatalf("Error: Unable to parse HTTPRedirect.Target parsing error: %s", target.error());
    serve("HTTP redirect", "HTTPRedirect.Listen", tcp(cfg.HTTPRedirect.Listen), RedirectHandler(*target, debugLgr), std::nullopt,
          perAddress);
  }
  lgr.Infof("Startup complete (~%v)", DurationString(Duration(std::chrono::system_clock::now() - BootTime())));
  ctx.Wait();
}

}  // namespace halyard::server
