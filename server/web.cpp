/*
 * Assembles the web side of the server and runs it until the root context is done. StartWeb reads
 * the published configuration, sets up audit output, metrics and hit recording, and gathers what
 * it made in a WebBuild. registerRows turns numbered table rows into filters and services on one
 * handler, each maker drawing on that WebBuild, so the order of the steps decides what a row can
 * use. Periodic work starts between the registrations, and ListenAndServe then serves the handler.
 * Threads in tasks and loops are joined here; detached tasks that the shutdown must wait for are
 * counted in wg.
 */
#include "server/web.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "apps/runtime_settings.h"
#include "auditing/audit_logger.h"
#include "auth/authcontext/provider.h"
#include "config/configuration.h"
#include "http/server.h"
#include "config/accessors.h"
#include "instrumentation/batcher.h"
#include "instrumentation/job_queue.h"
#include "jitter/jitter.h"
#include "monitor/writer.h"
#include "prometheus/prometheus.h"
#include "instrumentation/instruments.h"
#include "logger/debug/regions.h"
#include "metrics/host_pollers.h"
#include "metrics/metrics.h"
#include "project/project.h"
#include "reports/janitors.h"
#include "server/listeners.h"
#include "proxy/robust.h"
#include "server/web_tables.h"
#include "services/filters/client_guid.h"
#include "services/handler.h"
#include "services/healthcheck/healthcheck.h"
#include "store/apps.h"
#include "store/selftests.h"
#include "store/store.h"
#include "systemcheck/poller.h"
#include "tasks/manager.h"
#include "util/client_address.h"
#include "util/detached.h"
#include "util/fmt.h"
#include "util/jitter_ticker.h"
#include "util/periodic.h"
#include "util/thread_name.h"
#include "worker/preloader.h"
#include "zqlog/output.h"

namespace halyard::server {
namespace {

using namespace std::chrono_literals;

}  // namespace

// Blocks until every listed item has been tried. No failure here is fatal: a failed listing ends
// the call with an error line, a failed item only costs a line of its own.
void PreloadContent(worker::AppPreloader& preloader, store::Store& store, zqlog::Logger& lgr) {
  auto apps = store::GetPreloadAppRecords(store);
  if (!apps) {
    lgr.Errorf("Error listing the content to preload: %s", apps.error());
    return;
  }
  // Each start waits for its worker: a few side by side, so that one slow
  // or failing item holds up no other, and a host with many such items
  // does not start them all at once.
  constexpr size_t kPreloadsAtOnce = 4;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to one thread only, and an index past the end stops that thread.
    // With six items, the four threads take 0 to 3, whichever are free first take 4 and 5, and the
    // draws of 6 to 9 end them.
    for (size_t i; (i = next.fetch_add(1)) < apps->size();) {
      const std::string guid = (*apps)[i].Guid.String();
      if (Status st = preloader.PreloadApp((*apps)[i]); !st) {
        lgr.Errorf("Error preloading content %s: %s", guid, st.error());
      }
    }
  };
  std::vector<std::thread> starts;
  // Two items start two threads, an empty list none. The threads hold references to this
  // function's locals, so they must be joined before it returns.
  for (size_t k = 0; k < std::min(kPreloadsAtOnce, apps->size()); ++k) starts.emplace_back(work);
  for (std::thread& t : starts) t.join();
  if (!apps->empty()) lgr.Infof("Preloaded %d content item(s)", static_cast<int64_t>(apps->size()));
}

namespace {

// Lets a plain function serve where the jitter tickers want a Runner.
class funcRunner final : public jitter::Runner {
 public:
  explicit funcRunner(std::function<void()> f) : f_(std::move(f)) {}
  void Run() override { f_(); }

 private:
  std::function<void()> f_;
};

// Missing rows, reported once per table when the chain is complete.
struct missingRows {
  std::vector<std::string> filters;
  std::vector<std::string> services;

  void Log(zqlog::Logger& lgr) const {
    if (!filters.empty()) {
      lgr.Warnf("Not built yet: request filters %s; requests skip them", Join(filters, ", "));
    }
    if (!services.empty()) {
      lgr.Warnf("Not built yet: web services %s; their paths get the unauthorised page or 404", Join(services, ", "));
    }
  }
  static std::string Join(const std::vector<std::string>& names, std::string_view sep) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : std::string(sep)) + n;
    return out;
  }
};

// The poller of this host's runs, every 5 seconds, and the runs the server
// requests itself: one now and one every Server.SystemCheckFrequency.
void startSystemChecks(const Context& ctx, const std::shared_ptr<zqlog::Logger>& lgr, const config::Configuration& cfg,
                       const WebInputs& inputs, std::vector<std::thread>& tasks) {
  auto poller = systemcheck::NewSystemCheckPoller(lgr, systemcheck::NewSelfTestStore(inputs.cstore),
                                                  inputs.systemChecker, cfg.Server.NodeName);
  if (cfg.Server.SystemCheckOnStartup) {
    if (Status st = poller->RequestSystemCheck(); !st) {
      lgr->Fatalf("Could not initiate startup system check: %s", st.error());
    }
  }
  // Zero or a negative frequency turns the repeated runs off; the poller below still starts.
  if (const Duration every = cfg.Server.SystemCheckFrequency.Get(); every.ns > 0) {
    // The lambda holds the poller, which is still needed after this function has returned.
    // StartWeb joins this thread, so its loop must end when the ticker's context does.
    tasks.emplace_back([poller, ticks = util::NewJitterTicker(ctx, every, Duration(0s))] {
      util::NameThisThread("halyard-check");
      poller->PeriodicSystemCheck(*ticks);
    });
  }
  tasks.emplace_back([poller, ticks = util::NewJitterTicker(ctx, Duration(5s), Duration(0s))] {
    util::NameThisThread("halyard-check");
    poller->Poll(*ticks);
  });
}

}  // namespace

namespace {

// Shared by both tables: rows differ only in what their maker returns.
template <class Row, class Register>
void registerRows(WebBuild& b, const std::vector<Row>& rows, int from, int to, std::vector<std::string>& notBuilt,
                  Register reg) {
  const bool engine = project::EngineEdition();
  for (const Row& row : rows) {
    // The bounds are inclusive and compare the row's own number, not its place in the table; rows
    // are registered in the order the table lists them.
    if (row.number < from || row.number > to) continue;
    // A row that does not apply is left out silently. It never reaches notBuilt, which is for rows
    // that apply but have no maker.
    if ((row.serverOnly && engine) || (row.when && !row.when(b))) continue;
    std::string name = RowName(row.name, b);
    if (!row.make) {
      notBuilt.push_back(std::move(name));
      continue;
    }
    // Makers read b as it stands at this call, so StartWeb must fill the fields a row uses before
    // it registers that row's range.
    auto made = row.make(b);
    // row.fatal is a format that takes the error; without one the error text stands alone. Fatalf
    // ends the process, so a failed make never reaches the registration.
    if (!made) b.lgr->Fatalf(row.fatal.empty() ? "%s" : row.fatal, made.error());
    reg(std::move(name), std::move(*made), row);
  }
}

}  // namespace

void RegisterFilterRows(services::Handler& h, WebBuild& b, const std::vector<FilterRow>& rows, int from, int to,
                        std::vector<std::string>& notBuilt) {
  registerRows(b, rows, from, to, notBuilt, [&h, &b](std::string name, services::Filter f, const FilterRow& row) {
    // Asked after the row's maker has run, since reg is called last; an idle filter gets
    // IdleFilterHint in place of the row's applies.
    const bool idle = row.idle && row.idle(b);
    h.RegisterFilter(std::move(name), std::move(f), row.blocking, idle ? IdleFilterHint : row.applies);
  });
}

void RegisterServiceRows(services::Handler& h, WebBuild& b, const std::vector<ServiceRow>& rows, int from, int to,
                         std::vector<std::string>& notBuilt) {
  registerRows(b, rows, from, to, notBuilt,
               [&h](std::string name, services::ServiceFactory f, const ServiceRow& row) {
                 h.RegisterService(std::move(name), std::move(f), row.blocking, row.applies);
               });
}

// Returns only after ctx is done and the threads in tasks and loops have ended. Tasks started with
// util::Detach may outlive the call: they hold wg by reference, so the caller must keep it alive
// and wait on it afterwards.
void StartWeb(const Context& ctx, std::shared_ptr<zqlog::Logger> lgr, util::WaitGroup& wg,
              std::shared_ptr<branding::Service> brandingService, WebInputs inputs) {
  const bool server = !project::EngineEdition();
  // 1.
  std::shared_ptr<const config::Configuration> cfg = config::Config();
  // Done before a listener opens, so that no request is handled with the list still unset; a list
  // that is refused ends the start-up.
  if (Status st = util::SetFrontProxies(cfg->HTTP.FrontProxies); !st) lgr->Fatalf("%s", st.error());
  if (!cfg->HTTP.FrontProxies.empty()) {
    lgr->Infof("Client addresses of requests from the front proxies %v are read from X-Forwarded-For",
               cfg->HTTP.FrontProxies);
    // Content on this host connects from this host's own addresses: its
    // requests would pass for the proxy's, with any client address they
    // claim.
    if (cfg->IsOnHostExecution()) {
      if (auto here = util::FrontProxiesOnThisHost(cfg->HTTP.FrontProxies, util::HostAddresses()); !here.empty()) {
        lgr->Warnf("Warning: HTTP.FrontProxy lists %v, an address of this host, while content runs on this host: any "
                   "content process can claim a client address in X-Forwarded-For. Let the front proxy reach the "
                   "server's Unix socket (HTTP.UnixDomainSocket, reachable only by the proxy's group) and list "
                   "\"unix\" instead.",
                   here);
      }
    }
  }

  // 2. The audit output.
  if (server) {
    auto audit = auditing::NewAuditLogger();
    // DEFAULT keeps the logger as NewAuditLogger made it. It is published only after Update has
    // succeeded, so nobody gets one that is half set up.
    if (cfg->Logging.AuditLog != "DEFAULT") {
      auto builder = zqlog::NewOutputLogBuilder(zqlog::CategoryAudit, std::string(zqlog::DefaultAuditLogFile));
      Status st = audit->Update(*lgr, *builder, cfg->Logging.AuditLog, cfg->Logging.AuditLogFormat.String());
      if (!st) lgr->Fatalf("Audit logs configuration error: %s", st.error());
    }
    auditing::SetAuditLogger(audit);
  }

  // 3. The Prometheus endpoint with its job-queue sampling.
  std::shared_ptr<instrumentation::Metrics> usageMetrics = instrumentation::NewNopMetrics();
  // Stays unset when Prometheus is off, and ListenAndServe gets it as it is; usageMetrics likewise
  // stays the no-op, so the hub below needs no special case.
  std::optional<http::Handler> prometheusHandler;
  if (inputs.prometheus && config::PrometheusEnabled(cfg->Metrics)) {
    if (inputs.cstore) {
      // It reads the store: the shutdown waits for it.
      wg.Add(1);
      util::Detach([&wg, ctx, lgr, p = inputs.prometheus, store = inputs.cstore, node = cfg->Server.NodeName] {
        {
          // The inner block destroys the collector before wg.Done(), so the shutdown does not go
          // on while it still exists.
          instrumentation::JobQueueMetricsCollector collector(lgr, p, store, node);
          funcRunner run([&collector] { collector.Run(); });
          jitter::RunWithJitterTicker(ctx, Duration(45s), Duration(30s), run);
        }
        wg.Done();
      });
    }
    prometheusHandler = inputs.prometheus->Handler(lgr->WithField("subprocess", "prometheus HTTP"));
    usageMetrics = inputs.prometheus;
  }

  // 4. The metrics bus follows the main bus, which the host pollers feed in
  // the server; the worker registry's bus already feeds it.
  std::shared_ptr<metrics::Metrics> metricsBus;
  if (inputs.megabus && inputs.emitterf) {
    metricsBus = metrics::NewMetrics(lgr, inputs.emitterf);
    inputs.megabus->Feed(metricsBus->Bus());
    if (server) {
      auto every = [&ctx](std::chrono::seconds period) { return util::NewJitterTicker(ctx, Duration(period), {}); };
      metrics::SystemTickers tickers{every(5s), every(20s), every(30s)};
      metrics::AttachSystem(lgr, metrics::system::New(ctx), std::move(tickers))->Feed(inputs.megabus);
    }
    // The helper's writer sends every minute, whatever Metrics.Interval says.
    if (server && config::Enabled(cfg->Metrics)) {
      auto writer = monitor::NewWriter(ctx, lgr, metricsBus->Bus()->Subscribe(), Duration(60s),
                                       config::DomainSocket(cfg->Metrics));
      std::thread([writer] { writer->Run(); }).detach();
    }
  }

  // The instrumentation recorder. Each writer loop has a ticker of its own:
  // on one shared ticker each tick woke one loop, and the other's batch could
  // wait for ever. The loops outlive ctx: requests that finish while the
  // servers drain still record their hits, so the loops end only once every
  // server has drained.
  std::pair<Context, CancelFunc> hitsScope = WithCancel(Context::Background());
  const Context hitsCtx = hitsScope.first;
  // A group apart from wg, so that the end of the drain can be told from the end of all other
  // tasks. Waiting on wg for it would never finish, as the hit loops are counted there too.
  auto servers = std::make_shared<util::WaitGroup>();
  std::shared_ptr<instrumentation::HitStore> hits = instrumentation::NewNopHitStore();
  if (inputs.istore) {
    const int batchSize = instrumentation::EffectiveBatchSize(*lgr, cfg->Metrics.InstrumentationBatchSize);
    auto batcher = std::make_shared<instrumentation::Batcher>(lgr, batchSize, inputs.istore);
    const Duration interval = cfg->Metrics.InstrumentationInterval.Get();
    auto resourceTick = util::NewJitterTicker(hitsCtx, interval, Duration(500ms));
    auto contentTick = util::NewJitterTicker(hitsCtx, interval, Duration(500ms));
    // Counted before the tasks start; an Add inside them could come after the shutdown's wait had
    // already found the group at zero.
    wg.Add(2);
    util::Detach([&wg, hitsCtx, batcher, resourceTick] {
      batcher->PeriodicResourceHitsWrite(hitsCtx, resourceTick);
      wg.Done();
    });
    util::Detach([&wg, hitsCtx, batcher, contentTick] {
      batcher->PeriodicContentUsageHitsWrite(hitsCtx, contentTick);
      wg.Done();
    });
    hits = batcher;
  }
  auto hub = std::make_shared<instrumentation::Hub>(lgr, hits, usageMetrics);

  // 6.
  auto servicesDebug = zqlog::NewDebugLogger(logger::debug::Services);
  auto handler = services::NewHandler(servicesDebug, cfg, brandingService, inputs.provider);
  if (!handler) lgr->Fatalf("Error: Unable to initialize services handler: %s", handler.error());
  services::Handler& h = **handler;
  WebBuild b{ctx, lgr, cfg, brandingService, inputs, servicesDebug};
  b.metrics = metricsBus;
  b.sessionInstruments = std::make_shared<instrumentation::SessionInstrumentFactory>(hub);
  // Lets row makers count tasks of their own in the group the shutdown waits on.
  b.tasks = &wg;
  // A reconnect timeout of zero or less leaves b.robust unset.
  if (const Duration wait = cfg->Client.ReconnectTimeout.chrono(); wait.ns > 0) {
    b.robust = proxy::NewRobustServer(lgr, zqlog::NewDebugLogger(logger::debug::Proxy), Duration(250ms), wait);
  }
  services::filters::AddClientGUIDCookies();
  missingRows missing;

  // 7, 8.
  RegisterFilterRows(h, b, FilterRows(), 1, 15, missing.filters);
  if (server && inputs.provider) {
    const auto attributes = inputs.provider->Attributes();
    if (attributes.WebSudoMode) {
      lgr->Infof("Web sudo mode is enabled. Users will be asked to reauthenticate for sensitive actions every %s",
                 DurationString(attributes.WebSudoModeDuration));
    }
  }
  RegisterFilterRows(h, b, FilterRows(), 16, 26, missing.filters);
  RegisterServiceRows(h, b, ServiceRows(), 1, 15, missing.services);

  // These threads and the loops below are joined at the end of this function, so a loop added to
  // either must stop when ctx is done, or StartWeb never returns.
  std::vector<std::thread> tasks;
  // The periodic loops share its threads; joined with the tasks. One is
  // kept: its passes come every few seconds.
  util::PeriodicLoops loops{"halyard-loops", std::chrono::seconds(5), 1};
  // The run-time settings propagation: its first pass 45 to 75 seconds
  // from now.
  if (server && inputs.registry && inputs.cstore && inputs.appSpecs) {
    loops.Start(ctx, Duration(45s), Duration(30s), false,
                [registry = inputs.registry, cstore = inputs.cstore, appSpecs = inputs.appSpecs] {
                  apps::PropagateAppRunTimeSettingsOnce(*registry, *cstore, *appSpecs);
                });
  }
  if (server) {
    // 9. Cluster and system checks; the entry point's loops register the
    // host.
    if (inputs.cstore) {
      // Runs before startSystemChecks: a run requested first could be among the unfinished ones
      // that this marks as cancelled.
      if (Status st = store::ClearIncompleteTestRuns(*inputs.cstore, cfg->Server.NodeName); !st) {
        lgr->Fatalf("Error: Unable to mark old test runs as canceled: %s", st.error());
      }
    }
    if (inputs.cstore && inputs.systemChecker) startSystemChecks(ctx, lgr, *cfg, inputs, tasks);
    // 10.
    if (cfg->Server.ProductCheck) {
      // A configured URL wins over the built-in endpoint; with neither, the check logs a line and
      // starts no thread.
      const std::string endpoint = cfg->Server.ProductCheckURL.empty()
                                       ? std::string(services::healthcheck::kProductCheckEndpoint)
                                       : cfg->Server.ProductCheckURL;
      if (endpoint.empty()) {
        lgr->Infof("The product version check has no endpoint in this build; nothing is sent");
      } else {
        tasks.emplace_back([ctx, client = services::healthcheck::NewProductCheckClient(lgr, endpoint)] {
          jitter::DelayedRunWithJitterTicker(ctx, Duration(0s), Duration(24h), Duration(60s), *client);
        });
      }
    }
    // 11.
    if (inputs.taskManager) {
      const Duration frequency = cfg->Applications.TaskSweepFrequency.Get();
      const Duration age = cfg->Applications.TaskSweepAge.Get();
      loops.Start(ctx, frequency, Duration(5min), false, [m = inputs.taskManager, age] { m->Sweep(age); });
    }
  }

  // 12.
  RegisterServiceRows(h, b, ServiceRows(), 16, 19, missing.services);
  // 13.
  b.resourceInstrument = inputs.cstore ? instrumentation::NewResourceInstrument(lgr, hub)
                                       : services::content::ondisk::NewNoOpResourceInstrument();
  // 14.
  RegisterServiceRows(h, b, ServiceRows(), 20, 21, missing.services);
  // 15.
  if (server && cfg->Server.PreloadApps && inputs.preloader && inputs.cstore) {
    // On a thread of its own because PreloadContent waits for the workers it starts: the listeners
    // can open meanwhile. The join at the end still waits for it.
    tasks.emplace_back([preloader = inputs.preloader, store = inputs.cstore, lgr] {
      PreloadContent(*preloader, *store, *lgr);
    });
  }
  // 16.
  if (server && inputs.cstore) {
    const Duration age = cfg->Applications.AdHocVariantSweepAge.Get();
    auto remover = reports::NewVariantRemover(
        inputs.cstore, std::make_shared<reports::OverridesManager>(reports::VariantOverridesManager()), lgr);
    loops.Start(ctx, cfg->Applications.AdHocVariantSweepFrequency.Get(), Duration(15min), true,
                [remover, store = inputs.cstore, lgr, age] { reports::AdHocJanitorPass(*store, *remover, *lgr, age); });
  }
  // 17.
  if (cfg->Applications.OAuthIntegrationsEnabled) {
    RegisterFilterRows(h, b, FilterRows(), 27, 28, missing.filters);
    RegisterServiceRows(h, b, ServiceRows(), 22, 23, missing.services);
  }
  missing.Log(*lgr);

  // 18.
  std::shared_ptr<services::Handler> front = *handler;
  // front shares ownership of the handler, so it lives as long as a server can still call main.
  http::Handler main = [front](http::ResponseWriter& w, http::Request& r) { front->ServeHTTP(w, r); };
  // Blocks until ctx is done. The servers' tasks are counted in *servers, not wg, and may still be
  // draining when it returns.
  ListenAndServe(ctx, *lgr, *servicesDebug, *servers, *cfg, std::move(main), http::NewRuntime(),
                 std::move(prometheusHandler));
  // Every server has started by now. The task that waits for their drain
  // and then ends the hit loops is one the shutdown waits for.
  wg.Add(1);
  util::Detach([&wg, servers, endHits = std::move(hitsScope.second)] {
    servers->Wait();
    // Cancels hitsCtx, which ends the two writer loops and so releases their counts in wg; without
    // it the shutdown would wait on them for ever.
    endHits();
    wg.Done();
  });
  loops.Join();
  // Destroying a std::thread that is still joinable ends the process, so each one is joined before
  // tasks goes out of scope.
  for (std::thread& t : tasks) t.join();
}

}  // namespace halyard::server
