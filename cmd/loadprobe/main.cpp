// loadprobe: loads the database work queue with 1000 scheduled-render items
// and drains it with 20 consumers whose worker only decodes each item. It
// refuses a database that a server uses, whose consumers would try to
// render the probe's schedules (and whose scheduled renders it would
// complete unrendered).
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/halyard/database.h"
#include "config/configuration.h"
#include "logger/debug/regions.h"
#include "queue/consumer.h"
#include "queue/store_queue.h"
#include "schedule/render_item.h"
#include "store/hosts.h"
#include "store/queue.h"
#include "store/store.h"
#include "util/fmt.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"
#include "zqlog/output.h"

namespace halyard::loadprobe {
namespace {

using namespace std::chrono_literals;

constexpr int kItems = 1000;
constexpr int kConsumers = 20;
constexpr std::string_view kQueueName = "default";

class StderrOutputBuilder final : public zqlog::OutputBuilder {
 public:
  Result<std::shared_ptr<io::Writer>> Build(const std::vector<zqlog::OutputDest>&) const override {
    return zqlog::StderrWriter();
  }
};

// The process's default logger: text on standard error at its level.
class TerminalLoggerFactory final : public zqlog::LoggerFactory {
 public:
  explicit TerminalLoggerFactory(std::string level) : LogLevel(std::move(level)) {}
  std::shared_ptr<zqlog::Logger> DefaultLogger() override {
    zqlog::LoggerOptionsImpl options{{}, zqlog::LogLevel(LogLevel), zqlog::FormatText};
    auto logger = zqlog::NewLoggerImpl(options, StderrOutputBuilder());
    return std::move(*logger);
  }
  std::string LogLevel;
};

class scheduledRenderWorker final : public queue::Worker {
 public:
  Status Run(const Context&, const store::Bytes& payload, const std::vector<jobopt::Option>&) override {
    zqlog::Infof("Received work: %s\n", payload.data);
    auto item = schedule::UnmarshalRenderItem(payload.data);
    if (!item) {
      zqlog::Errorf("Error unmarshaling item: %s", item.error());
      return Unexpected(item.error());
    }
    if (item->ScheduleId.Int64() == 0) return Unexpected(Errorf("Failed to unmarshal work item properly, ScheduleId = 0"));
    return {};
  }
};

// Anything already in the queue or any live server on the database means
// this is not a test database.
void refuseSharedDatabase(zqlog::Logger& logger, store::Store& db) {
  auto queued = store::ListQueueItems(db, kQueueName);
  if (!queued) logger.Fatalf("Error checking for queued items: %s", queued.error());
  if (!queued->empty()) {
    logger.Fatalf("loadprobe: the queue %q holds %d items; use a test database", kQueueName, queued->size());
  }
  auto hosts = store::ListActiveHosts(db, Duration(60s));
  if (!hosts) logger.Fatalf("Unable to list active hosts: %s", hosts.error());
  if (!hosts->empty()) {
    std::string names;
    for (const store::HostRecord& h : *hosts) names += (names.empty() ? "" : ", ") + h.Hostname;
    logger.Fatalf("loadprobe: active Halyard hosts share this database: %s; use a test database", names);
  }
}

void producer(queue::Producer& q) {
  for (int id = 1; id <= kItems; id++) {
    std::string payload = schedule::MarshalRenderItem({store::storetypes::ScheduleRecordId(id)});
    (void)q.Add(Context::Background(), queue::ItemType::ScheduledRender, store::Bytes{payload});
    zqlog::Infof("Producer: enqueued item %d", id);
  }
}

// The consumers run until the process ends; nothing stops them.
void startQueue(std::shared_ptr<zqlog::Logger> logger, const zqlog::DebugLogger& dlog,
                std::shared_ptr<queue::StoreQueue> q, std::shared_ptr<const queue::WorkerFactoryFinder> finder) {
  for (int i = 0; i < kConsumers; i++) {
    auto limiter = queue::NewWorkLimiter(dlog, 1, queue::ItemType::ScheduledRender);
    std::shared_ptr<queue::QueueConsumer> consumer =
        queue::NewQueueConsumer(logger, dlog, q, limiter, finder, queue::ItemType::ScheduledRender);
    std::thread([consumer] { consumer->Run(Context::Background()); }).detach();
  }
}

int run(int argc, char** argv) {
  zqlog::SetDefaultLoggerFactory(std::make_shared<TerminalLoggerFactory>(std::string(zqlog::LogLevelDebug)));
  std::shared_ptr<zqlog::Logger> logger = zqlog::DefaultLogger();
  auto defaults = config::NewDefaultConfiguration();
  if (!defaults) logger->Fatalf("Unable to initialize default configuration: %s", defaults.error());
  std::shared_ptr<config::Configuration> cfg = *defaults;
  config::SetConfig(cfg);
  cfg->SetLogger(logger);
  const std::vector<std::string> args(argv + 1, argv + argc);
  config::SetProcessArguments(std::vector<std::string>(argv, argv + argc));
  if (Status st = cfg->Load(true, args); !st) logger->Fatalf("Error: Unable to load configuration: %s", st.error());
  if (auto resolved = cfg->Resolve(); !resolved) {
    logger->Fatalf("Unable to apply the configuration: %s", resolved.error());
  }
  cmd::UseConfigurationForIdentity();
  auto opened = store::HalyardStore(cfg->Database.Provider.String() == "SQLite" ? "sqlite3" : "postgres",
                                    cmd::StoreOptionsFrom(*cfg));
  if (!opened) logger->Fatalf("Unable to initialize a connection to the core database: %s", opened.error());
  std::shared_ptr<store::Store> db = *opened;
  refuseSharedDatabase(*logger, *db);

  auto finder = std::make_shared<queue::WorkerFactoryFinder>();
  finder->Register(queue::ItemType::ScheduledRender, [] { return std::make_unique<scheduledRenderWorker>(); });
  std::shared_ptr<zqlog::DebugLogger> dlog = zqlog::NewDebugLogger(logger::debug::Queue);
  auto q = queue::NewStoreQueue(logger, *dlog, db, Duration(5ms), Duration(60s));
  producer(*q);
  startQueue(logger, *dlog, q, finder);
  while (true) {
    auto items = store::ListQueueItems(*db, kQueueName);
    if (!items) {
      zqlog::Errorf("Error checking for queued items: %s", items.error());
      break;
    }
    if (items->empty()) break;
  }
  // The consumers are still waiting for work; the process ends under them.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace
}  // namespace halyard::loadprobe

int main(int argc, char** argv) { return halyard::loadprobe::run(argc, argv); }
