/*
 * Serves a session's ping and metrics requests over HTTP and watches the session's process beside
 * it. Routes picks the handler by path, Server runs the listener until the context ends or serving
 * fails, and ProcessMonitor puts a new reading into its holder at each interval. Server and
 * ProcessMonitor both block their caller and both end through the context. A separate helper turns
 * breadcrumbs into Prometheus labels.
 */
#include "session/endpoint.h"

#include <chrono>
#include <thread>

#include "session/options.h"
#include "util/fmt.h"

namespace halyard::session {

namespace {

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Needs at least two characters, with a letter or underscore first and digits allowed after that:
// "a1" passes, while "a" and "1a" fail.
bool validLabel(const std::string& name) {
  if (name.size() < 2) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Response PingHandler::Serve(const Request&) const {
  // Comes first because its result decides the rest: when the ping can't be delivered, the answer
  // is 503 and neither the last ping time nor the count changes.
  if (!pings->Send(1)) {
    debug.Printf("Received HTTP ping while shutting down");
    return Response{503, {{"Content-Type", "application/json"}}, "{\"error\": \"cannot process ping\"}"};
  }
  debug.Printf("Received HTTP ping");
  lastPing->Set(nowSeconds());
  pingCount->Inc();
  MetricsDTO m = metrics->Get();
  // The expiry is worked out for this answer alone, on the local copy m. With 90 seconds of idle
  // time, a ping at 1000.4 gives 1090, as the fraction is cut off. An idle time of zero leaves the
  // field as it was.
  if (idle.ns > 0) {
    auto expiry = std::chrono::system_clock::now() + std::chrono::nanoseconds(idle.ns);
    m.IdleExpiryTimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  }
  return Response{200, {{"Content-Type", "application/json"}}, m.JSON() + "\n"};
}

MetricsHandler::MetricsHandler(std::shared_ptr<prom::Registry> reg)
    : reg_(std::move(reg)),
      requests_(std::make_shared<prom::CounterVec>(
          prom::Opts{"", "", "promhttp_metric_handler_requests_total", "Total number of scrapes by HTTP status code.", {}},
          std::vector<std::string>{"code"})),
      inFlight_(std::make_shared<prom::Gauge>(
          prom::Opts{"", "", "promhttp_metric_handler_requests_in_flight", "Current number of scrapes being served.", {}})) {
  // Adding zero creates the three series up front, so the first scrape already shows them at 0
  // instead of leaving them out.
  for (const char* code : {"200", "500", "503"}) requests_->Add({code}, 0);
  (void)reg_->Register(requests_);
  (void)reg_->Register(inFlight_);
}

Response MetricsHandler::Serve(const Request& req) const {
  // Raised before the registry is gathered, so a scrape counts itself as in flight. The request
  // counter is raised afterwards, so a scrape shows up there from the next one on.
  inFlight_->Add(1);
  Response resp{200, {{"Content-Type", std::string(prom::kTextContentType)}}, prom::TextFormat(reg_->Gather())};
  auto enc = req.headers.find("accept-encoding");
  if (enc != req.headers.end() && enc->second.find("gzip") != std::string::npos) {
    // If compression fails, the plain body goes out without the encoding header; the two must
    // change together or the client could not read the answer.
    if (auto gz = prom::Gzip(resp.body)) {
      resp.body = std::move(*gz);
      resp.headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  inFlight_->Add(-1);
  requests_->Add({std::to_string(resp.status)}, 1);
  return resp;
}

Handler Routes(std::shared_ptr<PingHandler> ping, std::shared_ptr<MetricsHandler> metrics) {
  // The returned function shares ownership of both handlers and so keeps them alive. Paths are
  // compared exactly, so "/ping/" gets the 404.
  return [ping = std::move(ping), metrics = std::move(metrics)](const Request& req) {
    if (req.path == "/ping") return ping->Serve(req);
    if (req.path == "/metrics") return metrics->Serve(req);
    return Response{404, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                    "404 page not found\n"};
  };
}

void Server(const Context& ctx, SessionLogger& logger, SessionLogger& debug, const CancelFunc& cancel,
            const std::shared_ptr<Serving>& server) {
  // Serve blocks the calling thread, so a second one has to wait for the context and trigger the
  // shutdown. It borrows both loggers by reference, which holds because this function joins it
  // before returning.
  std::thread stopper([&logger, &debug, ctx, server] {
    ctx.Wait();
    debug.Printf("HTTP Server is stopping ...");
    if (Status st = server->Shutdown(Duration(std::chrono::seconds(1))); !st) {
      logger.Printf("Error shutting down the HTTP Server: %s", st.error());
    }
  });
  debug.Printf("Starting server on %s", server->listener().Addr());
  Status st = server->Serve();
  // ErrServerClosed is the normal end after Shutdown and counts as a clean stop. On other errors
  // the context is still open, so cancel must end it; otherwise the stopper would keep waiting and
  // the join below would never return.
  if (!st && !errors::Is(st.error(), ErrServerClosed)) {
    logger.Printf("Unable to initialize the HTTP server: %s", st.error());
    cancel();
  } else {
    debug.Printf("HTTP server has stopped");
  }
  stopper.join();
}

// A collector that can't be created ends the monitor at once. A single failed reading is just
// logged: the holder keeps its earlier value and the loop goes on.
void ProcessMonitor(const Context& ctx, SessionLogger& logger, SessionLogger& debug, Duration interval,
                    const std::shared_ptr<MetricsHolder>& holder, pid_t pid) {
  debug.Printf("Starting monitor ...");
  auto collector = ProcessCollector::New(pid);
  if (!collector) {
    logger.Printf("Unable to initialize process collector: %s", collector.error());
    return;
  }
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    debug.Printf("Obtaining process metrics ...");
    if (auto m = collector->Collect()) {
      debug.Printf("Current process metrics: %s", m->String());
      holder->Set(*m);
    } else {
      logger.Printf("Unable to obtain process metrics: %s", m.error());
    }
    // Moves the planned time on by one interval instead of counting from now, so the time spent
    // collecting does not add up. With a 5 second interval and 1 second of collecting, the wait is
    // 4 seconds; after an overrun it is clamped to 0 and the next reading starts at once.
    next += std::chrono::nanoseconds(interval.ns);
    auto left = next - std::chrono::steady_clock::now();
    if (ctx.Wait(Duration(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())))) {
      return;
    }
  }
}

// Dashes become underscores before the check, so "user-id" gives "user_id". A name that is still
// not valid is logged and left out, and the other breadcrumbs go on.
prom::Labels BreadcrumbsToPrometheusLabels(SessionLogger& logger, const std::vector<Breadcrumb>& breadcrumbs) {
  prom::Labels labels;
  for (const Breadcrumb& b : breadcrumbs) {
    std::string name = b.key;
    for (char& c : name) {
      if (c == '-') c = '_';
    }
    if (!validLabel(name)) {
      logger.Printf("Invalid metric label for breadcrumb key %s with value: %s", name, b.value);
      continue;
    }
    bool replaced = false;
    // Different keys can end up with one name, as "a-b" and "a_b" do, and a label name may occur
    // once. The later value wins but keeps the place of the first.
    for (auto& [n, v] : labels) {
      if (n == name) {
        v = b.value;
        replaced = true;
      }
    }
    if (!replaced) labels.emplace_back(name, b.value);
  }
  return labels;
}

}  // namespace halyard::session
