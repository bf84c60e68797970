// A queue consumer in a process of its own, for tests of several processes
// sharing one queue.
//   queue_consumer_helper PROVIDER LOCATION INSTALL_ROOT NODE OUT_FILE MODE COUNT
// PROVIDER is "sqlite3" (LOCATION the database directory) or "postgres"
// (LOCATION the URL). The consumer takes GitFetch items, three at a time.
// With MODE "hold" each worker appends "started PAYLOAD" to OUT_FILE and
// never returns; with MODE "work" it appends "done PAYLOAD" and returns, and
// the helper exits 0 once COUNT items are done (1 after two minutes).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "queue/consumer.h"
#include "queue/store_queue.h"
#include "store/content_config.h"
#include "store/db.h"
#include "zqlog/logger.h"

namespace {

using namespace halyard;

std::mutex outMu;
int done = 0;

class lineWorker final : public queue::Worker {
 public:
  lineWorker(std::string out, bool hold) : out_(std::move(out)), hold_(hold) {}
  Status Run(const Context& ctx, const store::Bytes& payload, const std::vector<jobopt::Option>&) override {
    {
      std::lock_guard lock(outMu);
      std::ofstream(out_, std::ios::app) << (hold_ ? "started " : "done ") << payload.data << std::endl;
      if (!hold_) done++;
    }
    while (hold_ && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Ok();
  }

 private:
  std::string out_;
  bool hold_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s PROVIDER LOCATION INSTALL_ROOT NODE OUT_FILE MODE COUNT\n", argv[0]);
    return 2;
  }
  const std::string provider = argv[1], location = argv[2], node = argv[4], out = argv[5], mode = argv[6];
  const int count = std::stoi(argv[7]);
  store::StoreOptions options;
  options.InstallRoot = argv[3];
  if (provider == "postgres") {
    options.Database.Provider = "Postgres";
    options.Postgres.URL = location;
  } else {
    options.Database.Provider = "SQLite";
    options.SQLite.Dir = location;
    options.SQLite.WriteAheadLogging = true;
  }
  store::SetContentSettingsSource([node] {
    store::ContentSettings s;
    s.NodeName = node;
    return s;
  });
  auto db = store::HalyardStore(provider, options);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Message().c_str());
    return 1;
  }
  auto logger = zqlog::DefaultLogger();
  zqlog::DebugLogger dlog(logger, 0);
  auto q = queue::NewStoreQueue(logger, dlog, *db, Duration(std::chrono::milliseconds(50)), Duration(std::chrono::seconds(60)));
  auto finder = std::make_shared<queue::WorkerFactoryFinder>();
  const bool hold = mode == "hold";
  finder->Register(queue::ItemType::GitFetch, [out, hold] { return std::make_unique<lineWorker>(out, hold); });
  auto consumer = queue::NewQueueConsumer(logger, dlog, q, queue::NewWorkLimiter(dlog, 3, queue::ItemType::GitFetch),
                                          finder, queue::ItemType::GitFetch);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { consumer->Run(ctx); });
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2); std::chrono::steady_clock::now() < end;) {
    {
      std::lock_guard lock(outMu);
      if (!hold && done >= count) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  cancel();
  run.join();
  std::lock_guard lock(outMu);
  return done >= count ? 0 : 1;
}
